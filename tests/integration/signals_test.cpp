// Reload (SIGHUP) and termination (SIGTERM) of the running service, sent directly and through
// tessactl.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>

#include "tests/integration/tessadFixture.h"

namespace Tessary::IntegrationTest {
namespace {

namespace fs = std::filesystem;

// This log line marks a finished reload. The tests wait on it rather than on the signal's arrival,
// so later fetches see the reloaded settings.
constexpr char kReloaded[] = "Ejecting in-memory caches ...";

// Each test starts from one repository holding /a/x, so any change in what /a/x returns shows
// which repository is being served.
class SignalsTest : public TessadTest {
  protected:
    void SetUp() override {
        host.AddFile("a/x", "first repository");
        ASSERT_TRUE(host.StartServing());
    }

    // Fetches /a/x and checks its body; this is how every test here tells the old repository from
    // the new one.
    void ExpectContent(const std::string& expected) {
        FetchReply reply = host.Fetch("/a/x");
        EXPECT_EQ(reply.result.outcome, Client::FetchOutcome::Success) << reply.result.detail;
        EXPECT_EQ(reply.content, expected);
    }
};

// The second reload switches the store to another repository, which shows that a reload really
// rereads the store and that the service goes on serving with the new settings.
TEST_F(SignalsTest, SighupWithAValidConfigurationKeepsServingTwiceInARow) {
    // Kept to show, at the end, that the same process served through both reloads rather than a
    // restarted one.
    pid_t pid = host.Service().Pid();
    host.Service().Signal(SIGHUP);
    // The count asks for the first occurrence. The second reload waits for two, so the first
    // reload's line cannot satisfy it.
    ASSERT_TRUE(host.WaitForLog(kReloaded, 1));
    ExpectContent("first repository");

    fs::path second = host.Root() / "second";
    fs::create_directories(second / "a");
    std::ofstream(second / "a/x") << "second repository";
    // The change reaches the running service through the SIGHUP that follows, which the fetch of
    // "second repository" proves.
    host.Tessactl({"store", "set-repository", "--url", "ds://" + second.string()});
    host.Service().Signal(SIGHUP);
    ASSERT_TRUE(host.WaitForLog(kReloaded, 2));
    ExpectContent("second repository");

    EXPECT_TRUE(
        host.WaitForLogInOrder({"Received signal 1", "Loading configuration ...", kReloaded,
                                "Received signal 1", "Loading configuration ...", kReloaded}));
    // A zero wait returns nothing while the process still runs, so this checks that the service
    // did not exit after two reloads.
    EXPECT_EQ(host.Service().WaitForExit(0ms), std::nullopt);
    EXPECT_TRUE(fs::exists(host.PidFile()));
    EXPECT_EQ(host.Service().Pid(), pid);
}

struct FailedReload {
    const char* name;
    // Changes the host so that the next configuration load fails.
    std::function<void(TessadHost&)> breakConfiguration;
    // Expected in the service's log, and also in tessactl's output when refusal is null.
    const char* reason;
    // What "tessactl reload" says when it refuses, where the service's log says it otherwise.
    const char* refusal = nullptr;
};

class FailedReloadTest : public SignalsTest, public testing::WithParamInterface<FailedReload> {};

// "tessactl reload" (and so the unit's reload) checks first: a configuration the service would
// refuse is refused with the reason, no signal goes, and the service serves on as it was.
// --force sends the signal anyway, and then waiting for the reload fails.
TEST_P(FailedReloadTest, TessactlRefusesTheReloadAndTheServiceServesOn) {
    // Breaks the configuration after the service has started with a good one, so only a reload can
    // meet it.
    GetParam().breakConfiguration(host);
    TessadHost::ToolResult refused = host.RunTessactl({"reload", "--wait", "30"});
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_THAT(refused.output, testing::HasSubstr("reload refused, no signal sent"));
    EXPECT_THAT(refused.output,
                testing::HasSubstr(GetParam().refusal ? GetParam().refusal : GetParam().reason));
    ExpectContent("first repository");
    // No "Received signal 1" in the log confirms that tessactl sent no SIGHUP.
    EXPECT_EQ(host.CountInLog("Received signal 1"), 0u) << host.Log();

    // With --force the signal is sent, the reload fails and the service ends, which tessactl
    // reports instead of a completed reload.
    TessadHost::ToolResult forced = host.RunTessactl({"reload", "--force", "--wait", "30"});
    EXPECT_EQ(forced.exitCode, 1) << forced.output;
    EXPECT_THAT(forced.output, testing::HasSubstr("ended during the reload"));
    EXPECT_EQ(host.Service().WaitForExit(), 0);
}

TEST_P(FailedReloadTest, EndsTheServiceWithStatusZero) {
    GetParam().breakConfiguration(host);
    // A failed reload ends the service. The log shows the signal, the reason and then the
    // termination, and the pid file is gone afterwards.
    host.Service().Signal(SIGHUP);
    EXPECT_EQ(host.Service().WaitForExit(), 0);
    EXPECT_TRUE(
        host.WaitForLogInOrder({"Received signal 1", GetParam().reason, "Terminating ..."}));
    EXPECT_FALSE(fs::exists(host.PidFile()));
}

INSTANTIATE_TEST_SUITE_P(
    Breakages, FailedReloadTest,
    testing::Values(FailedReload{"RepositoriesCleared",
                                 [](TessadHost& host) {
                                     host.Tessactl({"store", "clear-repositories"});
                                 },
                                 "No Tessary repository configured"},
                    FailedReload{"FileMalformed",
                                 [](TessadHost& host) {
                                     // Writes an unclosed element, so parsing fails with a tag
                                     // mismatch.
                                     std::ofstream(host.DefaultConfigFile()) << "<config><udsPath>";
                                 },
                                 "Failed to load configuration", "Start-end tags mismatch"},
                    FailedReload{"FileRemoved",
                                 [](TessadHost& host) { fs::remove(host.DefaultConfigFile()); },
                                 "Failed to load configuration", "does not exist"},
                    // The log must name the real cause, not "file not found".
                    FailedReload{"FileReplacedByADirectory",
                                 [](TessadHost& host) {
                                     fs::remove(host.DefaultConfigFile());
                                     // A directory at the configuration path fails to load with
                                     // its own error, which the log must name.
                                     fs::create_directory(host.DefaultConfigFile());
                                 },
                                 "Is a directory"},
                    FailedReload{"FileReplacedByASymlinkLoop",
                                 [](TessadHost& host) {
                                     fs::remove(host.DefaultConfigFile());
                                     // A link that points to itself never resolves, which gives
                                     // the loop error.
                                     fs::create_symlink(host.DefaultConfigFile(),
                                                        host.DefaultConfigFile());
                                 },
                                 "Too many levels of symbolic links"},
                    FailedReload{"StoreReplacedByADirectory",
                                 [](TessadHost& host) {
                                     fs::path store =
                                         host.Root() / "var/lib/corvane/configstore/store.db";
                                     // Replaces the store's database file with a directory, so the
                                     // store cannot be opened.
                                     fs::remove(store);
                                     fs::create_directory(store);
                                 },
                                 "Cannot open the configuration store"},
                    FailedReload{"RepositoryMissing",
                                 [](TessadHost& host) {
                                     // Points the repository at a directory that was never
                                     // created.
                                     host.Tessactl({"store", "set-repository", "--url",
                                                    (host.Root() / "missing").string()});
                                 },
                                 "non-accessible directory"}),
    [](const testing::TestParamInfo<FailedReload>& info) { return info.param.name; });

TEST_F(SignalsTest, TessactlReloadsAndStopsTheService) {
    // tessactl's reload and stop reach the service as SIGHUP and SIGTERM, as the log order below
    // shows.
    host.Tessactl({"reload"});
    ASSERT_TRUE(host.WaitForLog(kReloaded));
    ExpectContent("first repository");

    host.Tessactl({"stop"});
    EXPECT_EQ(host.Service().WaitForExit(), 0);
    EXPECT_TRUE(
        host.WaitForLogInOrder({"Received signal 1", "Received signal 15", "Terminating ..."}));
    // A clean stop removes the pid file.
    EXPECT_FALSE(fs::exists(host.PidFile()));
}

}  // namespace
}  // namespace Tessary::IntegrationTest
