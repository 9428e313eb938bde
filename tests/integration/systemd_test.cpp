// The real service under a notification socket, as systemd runs a Type=notify unit: what it
// tells the manager at start, around a reload and at stop, and that a failed start never
// claims to be ready.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/tessadFixture.h"
#include "tests/support/notifyManager.h"

namespace Tessary::IntegrationTest {
namespace {

namespace fs = std::filesystem;
using testing::MatchesRegex;
using testing::StartsWith;

constexpr char kExtendForOneVm[] = "EXTEND_TIMEOUT_USEC=16000000";
constexpr char kStopping[] = "STOPPING=1\nSTATUS=stopping";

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
    ASSERT_THAT(*reloading, MatchesRegex("RELOADING=1\nMONOTONIC_USEC=[0-9]+\n"
                                         "STATUS=reloading the configuration"));
    long long stamp = std::stoll(reloading->substr(reloading->find('=', 12) + 1));
    EXPECT_GE(stamp, beforeSignal);
    EXPECT_LE(stamp, afterMessage);
    EXPECT_EQ(Next(), "READY=1");
    EXPECT_EQ(Next(), Serving(50));
    EXPECT_TRUE(host.WaitForLog("Ejecting in-memory caches ..."));

    // The stop replaces the "serving ..." text, which would otherwise stay on a stopped unit,
    // and says how many responses it lets finish before it ends.
    host.Service().Signal(SIGTERM);
    EXPECT_EQ(Next(), kStopping);
    EXPECT_EQ(Next(), "STATUS=stopping (0 responses finishing)");
    EXPECT_EQ(Next(), kStopping);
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
    EXPECT_EQ(Next(), kStopping);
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

// A start that fails exits with 1 and sends nothing: READY=1 never comes.
TEST_F(SystemdNotifyTest, FailedStartSendsNothing) {
    host.Tessactl({"store", "clear-repositories"});
    host.Start({});
    EXPECT_EQ(host.Service().WaitForExit(), 1);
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

// ---- Standard error as the journal ----

class JournalStreamTest : public TessadTest {
  protected:
    // As the service manager does: JOURNAL_STREAM names the device and inode of the service's
    // standard error, here the pipe the test reads.
    ChildProcess& StartWithJournalStream(const std::vector<std::string>& arguments) {
        return host.StartThroughShell("export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2);",
                                      arguments);
    }

    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);)
            lines.push_back(line);
        return lines;
    }
};

// The prefix a line of each level must carry; the level is the word after the time stamp.
std::string ExpectedPrefix(const std::string& line) {
    static const std::map<std::string, std::string> kPrefixes = {{"error", "<3>"},
                                                                 {"warning", "<4>"},
                                                                 {"info", "<6>"},
                                                                 {"verbose", "<7>"},
                                                                 {"debug", "<7>"}};
    std::istringstream words(line.substr(3));
    std::string stamp;
    std::string level;
    words >> stamp >> level;
    auto found = kPrefixes.find(level);
    return found == kPrefixes.end() ? "(no level in the line)" : found->second;
}

TEST_F(JournalStreamTest, EachLineCarriesThePriorityOfItsLevelAndTheFileNone) {
    fs::path logFile = host.Root() / "var/log/tessad-service.log";
    // The file's repositories are never served, but each is checked and logged: one error, one
    // warning.
    host.WriteConfig("<log><file>" + logFile.string() +
                     "</file></log><repositories><bad><url>relative</url></bad><old><url>ds://" +
                     host.RepositoryDir().string().substr(1) + "</url></old></repositories>");
    host.AddFile("a/x", "journal");
    StartWithJournalStream({});
    ASSERT_TRUE(host.WaitForLog("Started named pipe server on " + host.SocketPath()));
    EXPECT_EQ(host.Fetch("/a/x").content, "journal");
    host.Service().Signal(SIGTERM);
    ASSERT_EQ(host.Service().WaitForExit(), 0);

    std::vector<std::string> lines = Lines(host.Log());
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines)
        EXPECT_EQ(line.substr(0, 3), ExpectedPrefix(line)) << line;
    std::string log = host.Log();
    EXPECT_THAT(log, testing::HasSubstr(" error [TsConfig] Ignoring bad repository url"));
    EXPECT_THAT(log, testing::HasSubstr(" warning [TsConfig] Repository url"));
    EXPECT_THAT(log, testing::HasSubstr(" verbose [TsContext] Created logger for TsContext"));

    // The file holds the same lines, as they are.
    std::ifstream file(logFile);
    std::string fileText((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> fileLines = Lines(fileText);
    ASSERT_FALSE(fileLines.empty());
    for (const std::string& line : fileLines)
        EXPECT_NE(line.front(), '<') << line;
    EXPECT_THAT(fileText, testing::HasSubstr(" warning [TsConfig] Repository url"));
}

// A failed start writes its verdict and early-log lines itself, not through a logger; they are
// errors all the same.
TEST_F(JournalStreamTest, FailedStartIsReportedAsErrors) {
    fs::remove(host.DefaultConfigFile());
    StartWithJournalStream({});
    ASSERT_EQ(host.Service().WaitForExit(), 1);
    std::vector<std::string> lines = Lines(host.Log());
    ASSERT_EQ(lines.size(), 3u) << host.Log();
    for (const std::string& line : lines)
        EXPECT_THAT(line, StartsWith("<3>"));
    EXPECT_EQ(lines[1], "<3>Error: Init failed!");
}

// ---- Socket activation ----

class SocketActivationTest : public TessadTest {
  protected:
    ChildProcess& StartActivated(const ManagerSocket& socket) {
        return host.StartThroughShell("export LISTEN_PID=$$ LISTEN_FDS=1;", {}, socket.descriptor);
    }

    static ino_t Inode(const std::string& path) {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
    }
};

// The service serves on the socket it was given and leaves it in place, so that a connection
// made while no service runs waits in the socket's queue and is served by the next one.
TEST_F(SocketActivationTest, ServesOnThePassedSocketAndLeavesItForTheNextInstance) {
    ManagerSocket socket(host.SocketPath(), true);
    ASSERT_TRUE(socket.bound) << std::strerror(errno);
    ino_t inode = Inode(host.SocketPath());
    host.AddFile("a/x", "activated content");

    StartActivated(socket);
    ASSERT_TRUE(host.WaitForLogInOrder(
        {"Took over the socket passed by the service manager on " + host.SocketPath(),
         "Started named pipe server on " + host.SocketPath()}));
    FetchReply reply = host.Fetch("/a/x");
    EXPECT_EQ(reply.result.outcome, Client::FetchOutcome::Success) << reply.result.detail;
    EXPECT_EQ(reply.content, "activated content");
    EXPECT_EQ(host.CountInLog("Created named pipe server"), 0u);
    host.Service().Signal(SIGTERM);
    ASSERT_EQ(host.Service().WaitForExit(), 0);
    EXPECT_EQ(Inode(host.SocketPath()), inode) << "the socket file is the manager's";

    Client::UnixStream waiting = host.Connect();
    ASSERT_EQ(waiting.SendAll(FetchRequestMap("/a/x").Encoded(), 1000).status,
              Client::IoStatus::Ok);
    StartActivated(socket);
    RawReply waited = ReadUntilClosed(waiting);
    EXPECT_TRUE(waited.closed);
    EXPECT_THAT(waited.bytes, testing::HasSubstr("activated content"));
}

// The manager may name the socket through a linked directory (/var/run and /run): the same
// file is the same socket, whatever the text of its path.
TEST_F(SocketActivationTest, ServesOnASocketBoundUnderAnotherNameOfTheConfiguredFile) {
    fs::create_directory_symlink(".", host.Root() / "run");
    ManagerSocket socket((host.Root() / "run" / "tessad.sock").string(), true);
    ASSERT_TRUE(socket.bound) << std::strerror(errno);
    host.AddFile("a/x", "aliased content");

    StartActivated(socket);
    ASSERT_TRUE(host.WaitForLogInOrder(
        {"Took over the socket passed by the service manager on " + host.SocketPath()}))
        << host.Log();
    FetchReply reply = host.Fetch("/a/x");
    EXPECT_EQ(reply.result.outcome, Client::FetchOutcome::Success) << reply.result.detail;
    EXPECT_EQ(reply.content, "aliased content");
}

TEST_F(SocketActivationTest, MoreThanOnePassedDescriptorIsRefused) {
    ManagerSocket socket(host.SocketPath(), true);
    ASSERT_TRUE(socket.bound) << std::strerror(errno);
    host.StartThroughShell("export LISTEN_PID=$$ LISTEN_FDS=2;", {}, socket.descriptor);
    EXPECT_EQ(host.Service().WaitForExit(), 1);
    EXPECT_TRUE(
        host.WaitForLogInOrder({"the service manager passed 2 descriptors (LISTEN_FDS); "
                                "tessad serves on exactly one socket",
                                "Error: Init failed!"}));
    EXPECT_FALSE(fs::exists(host.PidFile()));
}

struct PassedSocketCase {
    const char* name;
    std::function<std::string(const TessadHost&)> path;  // where the passed socket is bound
    bool listening;
    std::function<std::string(const TessadHost&)> reason;
};

class PassedSocketRefusalTest : public SocketActivationTest,
                                public testing::WithParamInterface<PassedSocketCase> {};

// Serving on another socket than the configured one would hide the misconfiguration.
TEST_P(PassedSocketRefusalTest, StartFailsAndNothingIsCreated) {
    ManagerSocket socket(GetParam().path(host), GetParam().listening);
    ASSERT_TRUE(socket.bound) << std::strerror(errno);
    StartActivated(socket);
    EXPECT_EQ(host.Service().WaitForExit(), 1);
    EXPECT_TRUE(host.WaitForLogInOrder(
        {"Refusing descriptor 3 passed by the service manager: it must be a listening UNIX "
         "stream socket on " +
             host.SocketPath() + ", but " + GetParam().reason(host),
         "Error: Init failed!"}));
    EXPECT_FALSE(fs::exists(host.PidFile()));
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, PassedSocketRefusalTest,
    testing::Values(
        PassedSocketCase{
            "BoundElsewhere",
            [](const TessadHost& host) { return (host.Root() / "other.sock").string(); }, true,
            [](const TessadHost& host) {
                return "it is bound to \"" + (host.Root() / "other.sock").string() +
                       "\", which is not the same file";
            }},
        PassedSocketCase{"NotListening", [](const TessadHost& host) { return host.SocketPath(); },
                         false,
                         [](const TessadHost&) { return std::string("it is not listening"); }}),
    [](const testing::TestParamInfo<PassedSocketCase>& info) { return info.param.name; });

}  // namespace
}  // namespace Tessary::IntegrationTest
