// Storage that hangs or fails under the repository (the FUSE test file system mounted over it):
// only the requests that need the stalled part wait, and only up to the storage bound; everything
// else (other resources, cache hits, refusals, status, reload, stop) goes on meanwhile, and the
// service serves the stalled resource whole once the storage is back. A slow cache disk holds no
// response either.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/integration/tessadFixture.h"
#include "tests/integration/testFs.h"

namespace Tessary::IntegrationTest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Test::TestFs;

constexpr size_t kSmall = 5000;
constexpr size_t kBig = 32 << 20;
// The storage bound the service runs with here: long enough for an honest request on a loaded
// machine, short enough for a test.
constexpr auto kBound = 2s;
// Far longer than the bound: a stop that waits for a response stuck in storage shows.
constexpr auto kStopGrace = 30s;

struct StallCase {
    const char* name;
    const char* command;   // for the test file system, applied while the resource is asked for
    const char* resource;  // the resource that needs the stalled part
    // The command applies once this much content has arrived (a stall in the middle of a
    // transfer); 0: before the request.
    size_t stallAfter;
    Client::FetchOutcome stalledOutcome;
    bool endsByBound;  // a hang (ends at the bound) rather than a failure (ends at once)
};

std::ostream& operator<<(std::ostream& out, const StallCase& stall) {
    return out << stall.name;
}

long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Hands content to nothing, but applies the stall once enough of it has arrived.
class StallingHandler : public Client::ResponseHandler {
  public:
    StallingHandler(size_t after, std::function<void()> stall)
        : after(after), stall(std::move(stall)) {}
    void OnContent(const char*, size_t size) override {
        received += size;
        if (!stalled && received >= after) {
            stalled = true;
            stall();
            // The file system applies a command when it next looks at its control file, which
            // on a loaded machine can take a while; the service reads no further while this
            // client reads nothing, so it waits for the command to take hold before reading on.
            std::this_thread::sleep_for(1s);
        }
    }

  private:
    size_t after;
    std::function<void()> stall;
    size_t received = 0;
    bool stalled = false;
};

class StorageStallTest : public TessadTest, public testing::WithParamInterface<StallCase> {
  protected:
    void SetUp() override {
        if (auto reason = TestFs::Unavailable())
            GTEST_SKIP() << *reason;
        backing = host.Root() / "backing";
        Write("hot/f", RandomBytes(kSmall, 1));
        Write("other/f", RandomBytes(kSmall, 2));
        Write("slow/f", RandomBytes(kSmall, 3));
        Write("slow/big", RandomBytes(kBig, 4));
        mount.emplace(backing, host.RepositoryDir());
        ASSERT_TRUE(mount->IsMounted());
        host.WriteConfig("<storage><waitSeconds>" + std::to_string(kBound.count()) +
                         "</waitSeconds></storage><stopGraceSeconds>" +
                         std::to_string(kStopGrace.count()) + "</stopGraceSeconds>");
        ASSERT_TRUE(host.StartServing());
        // A copy of another resource in the cache before the storage stalls.
        ExpectContent(host.Fetch("/hot/f"), Content("hot/f"));
        ASSERT_TRUE(WaitUntil([this] { return CachedCopies() == 1; }, "the hot copy is cached"));
    }

    void TearDown() override {
        TessadTest::TearDown();
        mount.reset();
    }

    void Write(const std::string& name, const std::string& content) {
        fs::create_directories((backing / name).parent_path());
        std::ofstream(backing / name, std::ios::binary) << content;
        contents[name] = content;
    }
    std::string Content(const std::string& name) { return contents.at(name); }

    size_t CachedCopies() const {
        size_t count = 0;
        for (const auto& entry : fs::directory_iterator(host.CacheDir()))
            count += entry.is_regular_file() ? 1 : 0;
        return count;
    }

    nlohmann::json Status() const {
        TessadHost::ToolResult result = host.RunTessactl({"status", "--json"});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return nlohmann::json::parse(result.output, nullptr, false);
    }

    // Asks for the stalled resource on a thread of its own; returns once the stall applies.
    std::future<Client::FetchResult> FetchStalled() {
        const StallCase& stall = GetParam();
        auto applied = std::make_shared<std::promise<void>>();
        std::future<void> stallApplied = applied->get_future();
        auto apply = [this, stall, applied] {
            mount->Control(stall.command);
            applied->set_value();
        };
        if (stall.stallAfter == 0)
            apply();
        auto result = std::async(std::launch::async, [this, stall, apply] {
            StallingHandler handler(stall.stallAfter == 0 ? SIZE_MAX : stall.stallAfter, apply);
            return host.Fetch({stall.resource, "", ""}, handler);
        });
        EXPECT_EQ(stallApplied.wait_for(kEventTimeout), std::future_status::ready);
        if (stall.endsByBound) {
            EXPECT_TRUE(WaitUntil(
                [this] { return Status()["storage"]["operations_in_progress"].get<int>() >= 1; },
                "the stalled operation shows in the status"));
        }
        return result;
    }

    fs::path backing;
    std::map<std::string, std::string> contents;
    std::optional<TestFs> mount;
};

TEST_P(StorageStallTest, OnlyTheStalledRequestWaitsAndItEndsAtTheBound) {
    const StallCase& stall = GetParam();
    Clock::time_point stallStart = Clock::now();
    std::future<Client::FetchResult> stalled = FetchStalled();

    // Everything that does not need the stalled part is answered meanwhile.
    Clock::time_point hitStart = Clock::now();
    ExpectContent(host.Fetch("/hot/f"), Content("hot/f"));
    long long hitMs = MillisecondsSince(hitStart);
    ExpectContent(host.Fetch("/other/f"), Content("other/f"));
    FetchReply refused = host.Fetch(stall.resource, "", ".*");
    EXPECT_EQ(refused.result.outcome, Client::FetchOutcome::ErrorResponse);
    EXPECT_EQ(refused.result.header.errorCode, 1);
    TessadHost::ToolResult status = host.RunTessactl({"status"});
    EXPECT_EQ(status.exitCode, 0) << status.output;

    // The stalled request ends as the service's failure: unanswered, or cut short.
    ASSERT_EQ(stalled.wait_for(kEventTimeout), std::future_status::ready);
    Client::FetchResult ended = stalled.get();
    long long endedMs = MillisecondsSince(stallStart);
    EXPECT_EQ(ended.outcome, stall.stalledOutcome) << ended.detail;
    if (stall.endsByBound) {
        EXPECT_TRUE(host.WaitForLog("Storage did not answer"));
        EXPECT_GE(Status()["storage"]["ended_by_bound"].get<int>(), 1);
    } else {
        // The file is named, not the socket the failed read was to go to.
        EXPECT_TRUE(host.WaitForLog("Failed to read content file " +
                                    (host.RepositoryDir() / "slow/big").string()));
        EXPECT_EQ(host.CountInLog("Send failed on socket"), 0u);
    }

    // A reload goes through while the stall lasts, and the service serves on after it.
    TessadHost::ToolResult reload = host.RunTessactl({"reload", "--wait", "20"});
    EXPECT_EQ(reload.exitCode, 0) << reload.output;
    ExpectContent(host.Fetch("/hot/f"), Content("hot/f"));

    // Storage back: the same resource, whole.
    mount->Control("");
    std::string name = std::string(stall.resource).substr(1);
    ExpectContent(host.Fetch(stall.resource), Content(name));

    // Stalled again, with a request stuck in it: the service still stops, within its grace for
    // responses under way. The file changes first, so that the copy the last response may have
    // left cannot answer for it.
    fs::last_write_time(backing / name, fs::last_write_time(backing / name) + 10s);
    std::future<Client::FetchResult> stuck = FetchStalled();
    Clock::time_point stopStart = Clock::now();
    host.Service().Signal(SIGTERM);
    EXPECT_TRUE(host.WaitForLog("Terminating ..."));
    EXPECT_TRUE(WaitUntil([this] { return !fs::exists(host.PidFile()); }, "the PID file is gone"));
    long long stopMs = MillisecondsSince(stopStart);
    // The bound ended the stuck response, so nothing was left under way: the stop did not
    // wait out its grace.
    EXPECT_LT(stopMs, std::chrono::milliseconds(kStopGrace).count() / 2);
    // The kernel reaps a process only once each of its threads has left the file system, and
    // it waits for an answer to a request the FUSE daemon already holds (this one never answers
    // an interrupt). The service has ended all the same: it only waits to be reaped.
    std::optional<int> exited = host.Service().WaitForExit(3s);
    bool reapedDuringStall = exited.has_value();
    if (!exited) {
        mount->Control("");
        exited = host.Service().WaitForExit();
    }
    EXPECT_EQ(exited, 0);
    EXPECT_EQ(stuck.wait_for(kEventTimeout), std::future_status::ready);

    std::cout << "[figures] " << stall.name << ": cache hit during the stall " << hitMs
              << " ms, stalled request ended after " << endedMs << " ms (bound "
              << std::chrono::milliseconds(kBound).count() << " ms), stop " << stopMs << " ms ("
              << (reapedDuringStall ? "reaped during the stall" : "reaped once the stall ended")
              << ")\n";
}

// The status looks at the root anew for each document, on an I/O thread: a root that hangs is
// reported as not reachable within a second, and at once while that look still hangs; a root
// that answers again is reachable again.
using RootStallTest = StorageStallTest;

TEST_F(RootStallTest, StatusTellsAHungRootAndItsReturn) {
    EXPECT_EQ(Status()["repository"]["reachable"], true);
    mount->Control("stall stat /\n");
    for (const char* look : {"first look", "while the first look hangs"}) {
        SCOPED_TRACE(look);
        Clock::time_point asked = Clock::now();
        nlohmann::json repository = Status()["repository"];
        EXPECT_EQ(repository["reachable"], false) << repository;
        EXPECT_TRUE(repository.contains("unanswered")) << repository;
        std::cout << "[figures] status " << look << ": " << MillisecondsSince(asked) << " ms\n";
    }
    TessadHost::ToolResult readable = host.RunTessactl({"status"});
    EXPECT_NE(readable.output.find("NOT reachable, no answer for "), std::string::npos)
        << readable.output;
    EXPECT_NE(readable.output.find("storage:          in progress 1, the oldest for "),
              std::string::npos)
        << readable.output;
    mount->Control("");
    EXPECT_TRUE(WaitUntil([this] { return Status()["repository"]["reachable"] == true; },
                          "the root is reachable again"));
}

// A slow cache disk (the test file system mounted over the cache directory) does not hold the
// response of a write-through: the response goes at the repository's pace and ends before its
// copy, which is then committed on its own, whole, from the file it was made from.
class SlowCacheDiskTest : public TessadTest {
  protected:
    void SetUp() override {
        if (auto reason = TestFs::Unavailable())
            GTEST_SKIP() << *reason;
        fs::create_directories(host.Root() / "cache-backing");
        mount.emplace(host.Root() / "cache-backing", host.CacheDir());
        ASSERT_TRUE(mount->IsMounted());
        ASSERT_TRUE(host.StartServing());
    }

    void TearDown() override {
        TessadTest::TearDown();
        mount.reset();
    }

    std::optional<TestFs> mount;
};

TEST_F(SlowCacheDiskTest, ResponseDoesNotWaitForItsCopyAndTheCopyIsCommittedWhole) {
    std::string content = RandomBytes(kBig, 5);
    host.AddFile("d/big", content);
    // Every write to the copy (64 KiB to 1 MiB each) waits 5 ms: the copy takes far longer
    // than the response.
    mount->Control("delay 5\n");
    size_t commits = host.CountInLog("Committed ");
    Clock::time_point start = Clock::now();
    ExpectContent(host.Fetch("/d/big"), content);
    long long responseMs = MillisecondsSince(start);
    ASSERT_TRUE(host.WaitForLog("Committed ", commits + 1));
    long long copyMs = MillisecondsSince(start);
    mount->Control("");
    ExpectContent(host.Fetch("/d/big"), content);
    EXPECT_TRUE(host.WaitForLog("Accessing /d/big from cache"));
    std::cout << "[figures] write-through to a slow cache disk: response " << responseMs
              << " ms, copy committed after " << copyMs << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(
    Storage, StorageStallTest,
    testing::Values(
        StallCase{"StallOnOpen", "stall open /slow/\n", "/slow/f", 0,
                  Client::FetchOutcome::ClosedWithoutResponse, true},
        // The file's, not its directory's: the test file system serialises lookups beside a
        // stalled directory lookup, so that stall would hold every path, as no storage does.
        StallCase{"StallOnStat", "stall stat /slow/\n", "/slow/f", 0,
                  Client::FetchOutcome::ClosedWithoutResponse, true},
        StallCase{"StallOnReadMidTransfer", "stall read /slow/\n", "/slow/big", 256 << 10,
                  Client::FetchOutcome::TruncatedContent, true},
        StallCase{"EioOnRead", "eio read /slow/\n", "/slow/big", 0,
                  Client::FetchOutcome::TruncatedContent, false}),
    [](const testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tessary::IntegrationTest
