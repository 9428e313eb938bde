// Where the running service takes its settings from: the repository only from the configuration
// store (written here with tessactl, or directly where tessactl would refuse), the cache size from
// the store over the file, and what happens to repository entries the service cannot use.
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/configstore/configStore.h"
#include "tests/integration/tessadFixture.h"

namespace Tessary::IntegrationTest {
namespace {

namespace fs = std::filesystem;

class ConfigurationTest : public TessadTest {
  protected:
    void SetUp() override { host.AddFile("a/x", "first repository"); }

    void ExpectContent(const std::string& expected) {
        FetchReply reply = host.Fetch("/a/x");
        EXPECT_EQ(reply.result.outcome, Client::FetchOutcome::Success) << reply.result.detail;
        EXPECT_EQ(reply.content, expected);
    }
};

struct RefusalCase {
    const char* name;
    std::function<void(TessadHost&)> prepare;
    const char* reason;  // logged before "No Tessary repository configured"
};

class RefusalTest : public ConfigurationTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, StartUpFailsWithoutAUsableRepository) {
    GetParam().prepare(host);
    ChildProcess& service = host.Start({});
    EXPECT_EQ(service.WaitForExit(), 1);
    EXPECT_TRUE(host.WaitForLogInOrder(
        {GetParam().reason, "No Tessary repository configured", "Terminating ..."}));
    EXPECT_TRUE(host.WaitForLog("Error: Init failed!\n"));
    EXPECT_FALSE(fs::exists(host.PidFile()));
}

INSTANTIATE_TEST_SUITE_P(
    Stores, RefusalTest,
    testing::Values(RefusalCase{"NoStoreObject",
                                [](TessadHost& host) {
                                    fs::remove_all(host.Root() / "var/lib/corvane/configstore");
                                },
                                "No current config in ConfigStore"},
                    RefusalCase{"NoRepositories",
                                [](TessadHost& host) {
                                    host.Tessactl({"store", "clear-repositories"});
                                },
                                "No repositories configured in ConfigStore"},
                    // The file's own repositories never count: only the store supplies them.
                    RefusalCase{"RepositoryOnlyInTheFile",
                                [](TessadHost& host) {
                                    host.Tessactl({"store", "clear-repositories"});
                                    host.WriteConfig("<repositories><one><url>ds://" +
                                                     host.RepositoryDir().string() +
                                                     "</url></one></repositories>");
                                },
                                "Clearing existing configured Tessary repositories"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

struct SkippedEntry {
    const char* name;
    std::function<nlohmann::json(const TessadHost&)> entry;
    std::function<std::vector<std::string>(const TessadHost&)> messages;
};

class SkippedEntryTest : public ConfigurationTest,
                         public testing::WithParamInterface<SkippedEntry> {};

// The unusable entry comes first: it is skipped with its message, and the valid one after it is
// the only repository, so nothing is trimmed. tessactl stores no such entry, so the store is
// written as older tools or a hand edit may have left it.
TEST_P(SkippedEntryTest, IsLoggedAndTheNextRepositoryIsServed) {
    std::string error;
    auto store = VarnConfigStore::ConfigStore::Open(
        (host.Root() / "var/lib/corvane/configstore/store.db").string(), error);
    ASSERT_NE(store, nullptr) << error;
    nlohmann::json valid{{"url", "ds://" + host.RepositoryDir().string()}};
    store->PutCurrentObject({"tessary", "system", "varn"},
                            {{"repositories", {GetParam().entry(host), valid}}});

    ASSERT_TRUE(host.StartServing());
    EXPECT_TRUE(host.WaitForLogInOrder(GetParam().messages(host)));
    EXPECT_EQ(host.Log().find("more than one repositories"), std::string::npos);
    ExpectContent("first repository");
}

INSTANTIATE_TEST_SUITE_P(
    Entries, SkippedEntryTest,
    testing::Values(SkippedEntry{"LowerCaseType",
                                 [](const TessadHost& host) -> nlohmann::json {
                                     return {{"type", "shared_datastore"},
                                             {"url", "ds://" + host.RepositoryDir().string()}};
                                 },
                                 [](const TessadHost&) -> std::vector<std::string> {
                                     return {"Repository type \"shared_datastore\" not supported",
                                             "Ignoring bad repository type \"shared_datastore\""};
                                 }},
                    SkippedEntry{"RelativeUrl",
                                 [](const TessadHost&) -> nlohmann::json {
                                     return {{"url", "relative/path"}};
                                 },
                                 [](const TessadHost&) -> std::vector<std::string> {
                                     return {"Ignoring bad repository url \"relative/path\""};
                                 }},
                    SkippedEntry{"UpperCaseScheme",
                                 [](const TessadHost& host) -> nlohmann::json {
                                     return {{"url", "DS://" + host.RepositoryDir().string()}};
                                 },
                                 [](const TessadHost& host) -> std::vector<std::string> {
                                     return {"Ignoring bad repository url \"DS://" +
                                             host.RepositoryDir().string() + "\""};
                                 }},
                    SkippedEntry{"RootIsARegularFile",
                                 [](const TessadHost& host) -> nlohmann::json {
                                     return {{"url", (host.RepositoryDir() / "a/x").string()}};
                                 },
                                 [](const TessadHost& host) -> std::vector<std::string> {
                                     return {"Repository root " +
                                             (host.RepositoryDir() / "a/x").string() +
                                             "/ is non-accessible directory"};
                                 }}),
    [](const testing::TestParamInfo<SkippedEntry>& info) { return info.param.name; });

// A store written by older tooling may hold "ds://" + the path without its leading '/'. The
// tool no longer writes that form, so the store is written here directly.
TEST_F(ConfigurationTest, DatastoreUrlWithoutTheRootSlashIsServedWithAWarning) {
    std::string canonical = "ds://" + host.RepositoryDir().string();
    std::string stored = "ds://" + host.RepositoryDir().string().substr(1);
    auto store = VarnConfigStore::ConfigStore::Open(
        (host.Root() / "var/lib/corvane/configstore/store.db").string());
    ASSERT_TRUE(store);
    store->UpdateCurrentObject(VarnConfigStore::ConfigStoreObjectId("tessary", "system", "varn"),
                               [&](nlohmann::json& document) {
                                   document["repositories"] = {{{"url", stored}}};
                               });

    ASSERT_TRUE(host.StartServing());
    EXPECT_TRUE(host.WaitForLog("warning [TsConfig] Repository url \"" + stored +
                                "\" has no '/' after \"ds://\"; taking it relative to '/', as \"" +
                                canonical + "\""));
    ExpectContent("first repository");
}

TEST_F(ConfigurationTest, OnlyTheFirstOfTwoRepositoriesIsKept) {
    fs::path second = host.Root() / "second";
    fs::create_directories(second / "a");
    std::ofstream(second / "a/x") << "second repository";
    host.Tessactl({"store", "add-repository", "--url", second.string()});

    ASSERT_TRUE(host.StartServing());
    EXPECT_TRUE(host.WaitForLog(
        "Configuration contains more than one repositories, keeping only first one"));
    ExpectContent("first repository");
}

// The file's level filters what is written; without one the service writes verbose lines.
TEST_F(ConfigurationTest, LogLevelOfTheFileFiltersTheLog) {
    host.WriteConfig("<log><level>4</level></log>");
    host.Start({});
    // Nothing at info level says it is ready: it is once it answers.
    ASSERT_TRUE(WaitUntil(
        [&] { return host.Fetch("/a/x").result.outcome == Client::FetchOutcome::Success; },
        "the service answers"));
    host.Service().Signal(SIGTERM);
    ASSERT_EQ(host.Service().WaitForExit(), 0);
    std::string log = host.Log();
    EXPECT_EQ(log.find(" verbose ["), std::string::npos) << log;
    EXPECT_EQ(log.find(" info ["), std::string::npos) << log;
}

TEST_F(ConfigurationTest, ServiceLogsVerboseLinesWhenTheFileNamesNoLevel) {
    ASSERT_TRUE(host.StartServing());
    ExpectContent("first repository");
    EXPECT_TRUE(host.WaitForLog("verbose [DsDownloader] Accessing "));
}

TEST_F(ConfigurationTest, StoreCacheSizeOverridesTheFile) {
    host.WriteConfig("<cacheSizeMB>4096</cacheSizeMB>");
    ASSERT_TRUE(host.StartServing());
    EXPECT_TRUE(host.WaitForLogInOrder(
        {"Found config cacheSizeMB=4096", "No service config in ConfigStore, using default"}));

    host.Tessactl({"store", "set-cache-size", "1234567"});
    host.Service().Signal(SIGHUP);
    ASSERT_TRUE(host.WaitForLog("From ConfigStore cacheSize=1234567"));
    EXPECT_TRUE(host.WaitForLogInOrder({"Received signal 1", "Found config cacheSizeMB=4096",
                                        "From ConfigStore cacheSize=1234567"}));
}

// How many of the process's descriptors hold `directory` or something beneath it.
int DescriptorsInto(pid_t pid, const fs::path& directory) {
    int count = 0;
    for (const fs::directory_entry& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        fs::path target = fs::read_symlink(entry.path(), error);
        auto [end, rest] =
            std::mismatch(directory.begin(), directory.end(), target.begin(), target.end());
        count += !error && end == directory.end();
    }
    return count;
}

// Holds the client at its first bytes of content, so that its request stays in flight.
class PausingHandler : public Client::ResponseHandler {
  public:
    void OnContent(const char* data, size_t size) override {
        content.append(data, size);
        std::unique_lock<std::mutex> guard(lock);
        paused = true;
        changed.notify_all();
        changed.wait(guard, [this] { return resumed; });
    }
    bool WaitUntilPaused() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kEventTimeout, [this] { return paused; });
    }
    void Resume() {
        std::lock_guard<std::mutex> guard(lock);
        resumed = true;
        changed.notify_all();
    }

    std::string content;

  private:
    std::mutex lock;
    std::condition_variable changed;
    bool paused = false;
    bool resumed = false;
};

TEST_F(ConfigurationTest, ReloadOntoAnotherRepositoryLeavesRequestsInFlightOnTheOldOne) {
    constexpr size_t kLarge = 8 * 1024 * 1024;  // far more than the socket holds
    std::string oldContent = RandomBytes(kLarge, 1);
    std::string newContent = RandomBytes(kLarge, 2);
    host.AddFile("a/large", oldContent);
    fs::path second = host.Root() / "second";
    fs::create_directories(second / "a");
    std::ofstream(second / "a/x") << "second repository";
    std::ofstream(second / "a/large", std::ios::binary) << newContent;
    // Every byte from the repository, none from copies.
    host.Tessactl({"store", "set-cache-size", "0"});
    ASSERT_TRUE(host.StartServing());
    // Whatever a reload opens for itself is open before the count.
    host.Service().Signal(SIGHUP);
    ASSERT_TRUE(host.WaitForLog("Ejecting in-memory caches"));
    ExpectContent("first repository");
    pid_t pid = host.Service().Pid();
    // Idle: the root is held, and the directory /a that later requests use again, but not the
    // file of the request just answered.
    ASSERT_TRUE(WaitUntil([&] { return DescriptorsInto(pid, host.RepositoryDir()) == 2; },
                          "the first repository's root and its directory a alone held"));
    int descriptors = CountOpenDescriptors(pid);

    PausingHandler handler;
    Client::FetchResult inFlightResult;
    std::jthread inFlight([&] { inFlightResult = host.Fetch({"/a/large", "", ""}, handler); });
    struct ResumeOnExit {
        PausingHandler& handler;
        ~ResumeOnExit() { handler.Resume(); }
    } resumeOnExit{handler};
    ASSERT_TRUE(handler.WaitUntilPaused());

    host.Tessactl({"store", "set-repository", "--url", "ds://" + second.string()});
    host.Service().Signal(SIGHUP);
    ASSERT_TRUE(host.WaitForLog("Ejecting in-memory caches", 2));
    ExpectContent("second repository");

    handler.Resume();
    inFlight.join();
    EXPECT_EQ(inFlightResult.outcome, Client::FetchOutcome::Success) << inFlightResult.detail;
    EXPECT_TRUE(handler.content == oldContent) << "the request in flight got other bytes";
    FetchReply next = host.Fetch("/a/large");
    EXPECT_TRUE(next.content == newContent) << "the next request got other bytes";
    // The replaced root closes with the last request that held it.
    EXPECT_TRUE(WaitUntil([&] { return DescriptorsInto(pid, host.RepositoryDir()) == 0; },
                          "nothing of the first repository held"));
    EXPECT_TRUE(WaitUntil([&] { return DescriptorsInto(pid, second) == 2; },
                          "the second repository's root and its directory a alone held"));
    // Not more than before: the count before may still have held the last connection.
    EXPECT_TRUE(WaitUntil([&] { return CountOpenDescriptors(pid) <= descriptors; },
                          "no more descriptors than before the reload"));
}

}  // namespace
}  // namespace Tessary::IntegrationTest
