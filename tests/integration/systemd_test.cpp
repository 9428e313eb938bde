// The real service under a notification socket, as systemd runs a Type=notify unit: what it
// tells the manager at start, around a reload and at stop, and that a failed start never
// claims to be ready.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <gmock/gmock.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/integration/tessadFixture.h"
#include "tests/support/notifyManager.h"

namespace Tessary::IntegrationTest {
namespace {

using testing::MatchesRegex;
using testing::StartsWith;

constexpr char kExtendForOneVm[] = "EXTEND_TIMEOUT_USEC=16000000";

using TestSupport::MonotonicMicroseconds;

class SystemdNotifyTest : public TessadTest {
  protected:
    SystemdNotifyTest() : manager((host.Root() / "notify").string()) {
        host.AddEnvironment("NOTIFY_SOCKET", (host.Root() / "notify").string());
    }

    void SetUp() override { ASSERT_TRUE(manager.Bound()) << std::strerror(errno); }

    // The next message the service sent, waiting up to `timeout` for it.
    std::optional<std::string> Next(std::chrono::milliseconds timeout = kEventTimeout) const {
        return manager.Receive(timeout);
    }

    std::string Serving(int cachePercent) const {
        return "STATUS=serving " + host.RepositoryDir().string() + ", cache " +
               std::to_string(cachePercent) + "%";
    }

    TestSupport::NotifyManager manager;
};

TEST_F(SystemdNotifyTest, ReadyAroundReloadsAndStoppingAtTheEnd) {
    // Half the cache budget, once the one file is cached.
    host.Tessactl({"store", "set-cache-size", "2000"});
    std::string content = RandomBytes(1000, 1);
    host.AddFile("a/x", content);
    host.StartVm("guest");
    host.Start({});

    // Each VM told of the state may take the client library's 5 s connect and 10 s call limits.
    ASSERT_EQ(Next(), kExtendForOneVm);
    ASSERT_EQ(Next(), "READY=1");
    EXPECT_EQ(Next(), Serving(0));
    // Ready means ready: the first request after it is served (and cached).
    FetchReply reply = host.Fetch("/a/x");
    EXPECT_EQ(reply.result.outcome, Client::FetchOutcome::Success) << reply.result.detail;
    EXPECT_EQ(reply.content, content);

    long long beforeSignal = MonotonicMicroseconds();
    host.Service().Signal(SIGHUP);
    std::optional<std::string> reloading = Next();
    long long afterMessage = MonotonicMicroseconds();
    ASSERT_TRUE(reloading);
    ASSERT_THAT(*reloading, MatchesRegex("RELOADING=1\nMONOTONIC_USEC=[0-9]+"));
    long long stamp = std::stoll(reloading->substr(reloading->find('=', 12) + 1));
    EXPECT_GE(stamp, beforeSignal);
    EXPECT_LE(stamp, afterMessage);
    EXPECT_EQ(Next(), "READY=1");
    EXPECT_EQ(Next(), Serving(50));
    EXPECT_TRUE(host.WaitForLog("Ejecting in-memory caches ..."));

    host.Service().Signal(SIGTERM);
    EXPECT_EQ(Next(), "STOPPING=1");
    EXPECT_EQ(Next(), kExtendForOneVm);
    EXPECT_EQ(host.Service().WaitForExit(), 0);
    EXPECT_EQ(Next(0ms), std::nullopt);
}

// A failed reload ends the service; the manager hears that it stops, so that a restart policy
// can bring it back.
TEST_F(SystemdNotifyTest, FailedReloadAnnouncesTheStop) {
    host.Start({});
    ASSERT_EQ(Next(), "READY=1");
    ASSERT_THAT(Next().value_or(""), StartsWith("STATUS=serving "));
    host.Tessactl({"store", "clear-repositories"});
    host.Service().Signal(SIGHUP);
    EXPECT_THAT(Next().value_or(""), StartsWith("RELOADING=1\n"));
    EXPECT_EQ(Next(), "STOPPING=1");
    EXPECT_EQ(host.Service().WaitForExit(), 0);
    EXPECT_EQ(Next(0ms), std::nullopt);
}

// The unit's reload command returns only once the new configuration is in use: the first
// request after it is served from the repository the reload switched to.
TEST_F(SystemdNotifyTest, ReloadWaitReturnsOnceTheNewConfigurationIsInUse) {
    host.AddFile("a/x", "first");
    ASSERT_TRUE(host.StartServing());
    std::filesystem::path second = host.Root() / "second";
    std::filesystem::create_directories(second / "a");
    std::ofstream(second / "a/x") << "second";
    host.Tessactl({"store", "set-repository", "--url", "ds://" + second.string()});

    EXPECT_THAT(host.Tessactl({"reload", "--wait", "30"}), testing::HasSubstr("has reloaded"));
    FetchReply reply = host.Fetch("/a/x");
    EXPECT_EQ(reply.content, "second") << reply.result.detail;
    EXPECT_EQ(host.Service().WaitForExit(0ms), std::nullopt);
}

// A reload that still ends the service (one forced past the check that would refuse it) fails
// the wait.
TEST_F(SystemdNotifyTest, ReloadWaitFailsWhenTheReloadEndsTheService) {
    ASSERT_TRUE(host.StartServing());
    host.Tessactl({"store", "clear-repositories"});
    try {
        host.Tessactl({"reload", "--force", "--wait", "30"});
        ADD_FAILURE() << "reload --wait succeeded although the service ended";
    } catch (const std::runtime_error& failure) {
        EXPECT_THAT(failure.what(), testing::HasSubstr("ended during the reload"));
    }
    EXPECT_EQ(host.Service().WaitForExit(), 0);
}

// Every exit has status 0, so a start that fails shows only in the missing READY=1.
TEST_F(SystemdNotifyTest, FailedStartSendsNothing) {
    host.Tessactl({"store", "clear-repositories"});
    host.Start({});
    EXPECT_EQ(host.Service().WaitForExit(), 0);
    EXPECT_TRUE(host.WaitForLog("No Tessary repository configured"));
    EXPECT_EQ(Next(0ms), std::nullopt);
}

// Without the variable the service runs as always and sends nothing anywhere.
TEST_F(SystemdNotifyTest, SilentWithoutTheVariable) {
    TessadHost plain;
    ASSERT_TRUE(plain.StartServing());
    plain.Service().Signal(SIGTERM);
    EXPECT_EQ(plain.Service().WaitForExit(), 0);
    EXPECT_EQ(Next(0ms), std::nullopt);
}

}  // namespace
}  // namespace Tessary::IntegrationTest
