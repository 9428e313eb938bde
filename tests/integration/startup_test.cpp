// Start-up of the real binary: command-line arguments, the early log for a configuration file
// the framework rejects, the PID file, one instance per socket, a standard error whose reader
// goes away, and termination on SIGTERM.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include "tests/integration/tessadFixture.h"

namespace Tessary::IntegrationTest {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> EarlyLogLines(const std::string& output) {
    std::vector<std::string> lines;
    for (const std::string& line : Lines(output)) {
        if (line.find("tessad early log: ") != std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

// The message of an early-log line, after its "YYYY-MM-DDTHH:MM:SSZ: tessad early log: " prefix;
// nothing if the line does not have that shape.
std::optional<std::string> EarlyLogMessage(const std::string& line) {
    constexpr std::string_view kStamp = "0000-00-00T00:00:00Z";  // 0 stands for any digit
    constexpr std::string_view kTag = ": tessad early log: ";
    if (line.size() < kStamp.size() + kTag.size())
        return std::nullopt;
    for (size_t i = 0; i < kStamp.size(); ++i) {
        bool matches = kStamp[i] == '0' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                        : line[i] == kStamp[i];
        if (!matches)
            return std::nullopt;
    }
    if (line.compare(kStamp.size(), kTag.size(), kTag) != 0)
        return std::nullopt;
    return line.substr(kStamp.size() + kTag.size());
}

class StartupTest : public TessadTest {
  protected:
    void SetUp() override { host.AddFile("a/x", "content of a/x"); }

    void ExpectServing() {
        FetchReply reply = host.Fetch("/a/x");
        EXPECT_EQ(reply.result.outcome, Client::FetchOutcome::Success) << reply.result.detail;
        EXPECT_EQ(reply.content, "content of a/x");
    }
};

TEST_F(StartupTest, WithoutArgumentsItReadsTheDefaultFileUnderTheRoot) {
    fs::remove(host.DefaultConfigFile());
    ChildProcess& missing = host.Start({});
    EXPECT_EQ(missing.WaitForExit(), 1);
    EXPECT_TRUE(missing.WaitForOutput("tessad early log: Failed to initialize with config file: " +
                                      host.DefaultConfigFile().string() + "\n"));

    host.WriteConfig();
    ASSERT_TRUE(host.StartServing());
    ExpectServing();
}

TEST_F(StartupTest, OneArgumentNamesTheConfigurationFile) {
    fs::path custom = host.Root() / "custom.xml";
    fs::rename(host.DefaultConfigFile(), custom);
    host.Start({custom.string()});
    ASSERT_TRUE(host.WaitForLog("Started named pipe server on " + host.SocketPath()));
    ExpectServing();
}

TEST_F(StartupTest, TwoArgumentsPrintTheUsageAndExitWith255) {
    ChildProcess& service =
        host.Start({host.DefaultConfigFile().string(), host.DefaultConfigFile().string()});
    EXPECT_EQ(service.WaitForExit(), 255);
    EXPECT_EQ(service.Output(), std::string("Error: Invalid startup arguments\nUsage: ") +
                                    TESSAD_BINARY + " [config.xml]\n");
    EXPECT_FALSE(fs::exists(host.PidFile().parent_path()));
}

// A socket file left behind by an instance that could not clean up is replaced.
TEST_F(StartupTest, SocketLeftByAKilledInstanceIsReplaced) {
    ASSERT_TRUE(host.StartServing());
    host.Service().Signal(SIGKILL);
    ASSERT_EQ(host.Service().WaitForExit(), 128 + SIGKILL);
    ASSERT_TRUE(fs::exists(host.SocketPath()));

    ASSERT_TRUE(host.StartServing());
    ExpectServing();
}

struct RejectedFile {
    const char* name;
    const char* content;  // nullptr: no file at all
};

class RejectedConfigurationTest : public StartupTest,
                                  public testing::WithParamInterface<RejectedFile> {};

// A failed start exits with 1, so that a service manager shows the failure.
TEST_P(RejectedConfigurationTest, LeavesTwoEarlyLogLinesAndExitsWithOne) {
    fs::path config = host.Root() / "rejected.xml";
    if (GetParam().content != nullptr) {
        std::ofstream(config) << GetParam().content;
    }
    ChildProcess& service = host.Start({config.string()});
    EXPECT_EQ(service.WaitForExit(), 1);

    std::string output = service.Output();
    std::vector<std::string> earlyLines = EarlyLogLines(output);
    ASSERT_EQ(earlyLines.size(), 2u) << output;
    EXPECT_EQ(EarlyLogMessage(earlyLines[0]),
              "Failed to initialize with config file: " + config.string());
    std::optional<std::string> last = EarlyLogMessage(earlyLines[1]);
    ASSERT_TRUE(last.has_value()) << earlyLines[1];
    EXPECT_TRUE(last->ends_with(", Terminating ...")) << *last;
    EXPECT_GT(last->size(), std::string_view(", Terminating ...").size()) << *last;
    EXPECT_TRUE(host.WaitForLogInOrder({earlyLines[0], "Error: Init failed!", earlyLines[1]}));
    EXPECT_EQ(Lines(ReadFile(host.EarlyLogFile())), earlyLines);
    EXPECT_FALSE(fs::exists(host.PidFile()));
}

INSTANTIATE_TEST_SUITE_P(
    Files, RejectedConfigurationTest,
    testing::Values(RejectedFile{"Malformed", "<config><udsPath>/tmp/x.sock</config>"},
                    RejectedFile{"Missing", nullptr},
                    RejectedFile{"LogLevelOutOfRange",
                                 "<config><log><level>9</level></log></config>"}),
    [](const testing::TestParamInfo<RejectedFile>& info) { return info.param.name; });

// The early log is most needed on a fresh host, where its directory does not exist yet.
TEST_F(StartupTest, EarlyLogCreatesItsDirectory) {
    fs::remove_all(host.EarlyLogFile().parent_path());
    fs::remove(host.DefaultConfigFile());
    ChildProcess& service = host.Start({});
    EXPECT_EQ(service.WaitForExit(), 1);
    std::vector<std::string> earlyLines = EarlyLogLines(service.Output());
    ASSERT_EQ(earlyLines.size(), 2u) << service.Output();
    EXPECT_EQ(Lines(ReadFile(host.EarlyLogFile())), earlyLines);
}

// The log lines that say why start-up failed come before the verdict, and the failure still
// ends through the orderly shut-down with status 0.
TEST_F(StartupTest, InitFailedFollowsTheReasonsForIt) {
    host.Tessactl({"store", "clear-repositories"});
    ChildProcess& service = host.Start({});
    EXPECT_EQ(service.WaitForExit(), 1);
    EXPECT_TRUE(service.WaitForOutputInOrder(
        {"No Tessary repository configured", "Error: Init failed!", "Terminating ..."}));
    EXPECT_FALSE(fs::exists(host.PidFile()));
}

// A second start on the same socket must neither take the socket from the running instance nor
// its PID file, without which the running one could no longer be stopped.
TEST_F(StartupTest, SecondInstanceOnTheSameSocketLeavesTheFirstAlone) {
    ASSERT_TRUE(host.StartServing());
    std::unique_ptr<ChildProcess> second = host.StartAnother({});
    EXPECT_EQ(second->WaitForExit(), 1);
    EXPECT_TRUE(
        second->WaitForOutputInOrder({"Another tessad is already running: it holds " +
                                          host.PidFile().parent_path().string() + "/tessad.lock",
                                      "Error: Init failed!"}));

    EXPECT_EQ(ReadFile(host.PidFile()), std::to_string(host.Service().Pid()));
    ExpectServing();
    host.Tessactl({"stop"});
    EXPECT_EQ(host.Service().WaitForExit(), 0);
    EXPECT_FALSE(fs::exists(host.PidFile()));
}

// A service of an older version takes no lock; its socket still keeps a second one away.
TEST_F(StartupTest, SocketThatAnswersKeepsAStartAwayWithoutALock) {
    int older = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, host.SocketPath().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(older, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(older, 4), 0);
    struct stat before {};
    ASSERT_EQ(::stat(host.SocketPath().c_str(), &before), 0);

    EXPECT_EQ(host.Start({}).WaitForExit(), 1);
    EXPECT_TRUE(host.WaitForLogInOrder(
        {"Another service is already serving on " + host.SocketPath(), "Error: Init failed!"}));
    struct stat after {};
    EXPECT_EQ(::stat(host.SocketPath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(fs::exists(host.PidFile()));
    ::close(older);
}

// A dead instance's PID file may name a process id that the system has since given to another
// program: it is stale all the same, and a failed start removes it.
TEST_F(StartupTest, FailedStartRemovesAPidFileNamingAnotherProgram) {
    fs::create_directories(host.PidFile().parent_path());
    std::ofstream(host.PidFile()) << ::getpid();
    fs::remove(host.DefaultConfigFile());
    EXPECT_EQ(host.Start({}).WaitForExit(), 1);
    EXPECT_FALSE(fs::exists(host.PidFile()));
}

// As in `tessad 2>&1 | head`: once the reader is gone, every log line meets a broken pipe.
TEST_F(StartupTest, ServiceOutlivesTheReaderOfItsOutput) {
    const std::string started = "Started named pipe server on " + host.SocketPath();
    ChildProcess& service = host.Start({}, started);
    ASSERT_TRUE(service.WaitForOutput(started));
    for (int request = 0; request < 3; ++request)
        ExpectServing();
    EXPECT_EQ(service.WaitForExit(0ms), std::nullopt);

    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitForExit(), 0);
    EXPECT_FALSE(fs::exists(host.PidFile()));
}

// Two instances started in the same instant: the lock lets exactly one of them go on, and the
// PID file names that one, so that it can be stopped.
TEST_F(StartupTest, OfTwoSimultaneousStartsExactlyOneServesAndThePidFileNamesIt) {
    constexpr int kRounds = 30;
    const std::string serving = "Started named pipe server on " + host.SocketPath();
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::unique_ptr<ChildProcess> instances[] = {host.StartAnother({}), host.StartAnother({})};
        ASSERT_TRUE(WaitUntil(
            [&] {
                return instances[0]->WaitForExit(0ms).has_value() ||
                       instances[1]->WaitForExit(0ms).has_value();
            },
            "one of the two instances gives up"));
        bool firstGaveUp = instances[0]->WaitForExit(0ms).has_value();
        ChildProcess& loser = *instances[firstGaveUp ? 0 : 1];
        ChildProcess& winner = *instances[firstGaveUp ? 1 : 0];
        EXPECT_EQ(loser.WaitForExit(), 1);
        EXPECT_TRUE(loser.WaitForOutputInOrder({"Another ", "Error: Init failed!"}));
        ASSERT_TRUE(winner.WaitForOutput(serving));
        EXPECT_EQ(ReadFile(host.PidFile()), std::to_string(winner.Pid()));
        ExpectServing();
        winner.Signal(SIGTERM);
        ASSERT_EQ(winner.WaitForExit(), 0);
        EXPECT_FALSE(fs::exists(host.PidFile()));
    }
}

// Neither kind of run below starts a service: nothing of one may appear.
void ExpectNothingStarted(const TessadHost& host) {
    EXPECT_FALSE(fs::exists(host.PidFile().parent_path())) << "PID file, lock or status socket";
    EXPECT_FALSE(fs::exists(host.SocketPath()));
    EXPECT_FALSE(fs::exists(host.EarlyLogFile()));
}

struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;
    int exitCode;
    std::string outputPattern;  // the whole output; TESSAD stands for the program's path
};

class CommandLineTest : public StartupTest, public testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, AnswersWithoutStartingAService) {
    ChildProcess& run = host.Start(GetParam().arguments);
    EXPECT_EQ(run.WaitForExit(), GetParam().exitCode);
    std::string pattern = GetParam().outputPattern;
    for (size_t at; (at = pattern.find("TESSAD")) != std::string::npos;)
        pattern.replace(at, 6, TESSAD_BINARY);
    EXPECT_THAT(run.Output(), testing::ContainsRegex("^" + pattern + "$"));
    ExpectNothingStarted(host);
}

INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineTest,
    testing::Values(
        CommandLineCase{"Help", {"--help"}, 0, "Usage: TESSAD \\[config.xml\\]\n(.*\n)+"},
        CommandLineCase{"ShortHelp", {"-h", "ignored.xml"}, 0, "Usage: TESSAD (.*\n)+"},
        CommandLineCase{"Version", {"--version"}, 0, "tessad [0-9]+\\.[0-9]+\\.[0-9]+\n"},
        CommandLineCase{"UnknownOption",
                        {"--bogus"},
                        2,
                        "TESSAD: unknown option '--bogus'; try 'TESSAD --help'\n"},
        CommandLineCase{"UnknownShortOptionAfterAFile",
                        {"config.xml", "-x"},
                        2,
                        "TESSAD: unknown option '-x'; try 'TESSAD --help'\n"}),
    [](const testing::TestParamInfo<CommandLineCase>& info) { return info.param.name; });

struct CheckCase {
    const char* name;
    std::function<void(TessadHost&)> prepare;
    int exitCode;
    std::vector<std::string> output;  // in this order
};

class ConfigurationCheckTest : public StartupTest, public testing::WithParamInterface<CheckCase> {};

// "-t" loads what a start loads and says whether a start could use it, but starts nothing.
TEST_P(ConfigurationCheckTest, ReportsWhatAStartWouldDoAndTouchesNothing) {
    GetParam().prepare(host);
    ChildProcess& run = host.Start({"-t"});
    EXPECT_EQ(run.WaitForExit(), GetParam().exitCode);
    EXPECT_TRUE(run.WaitForOutputInOrder(GetParam().output));
    ExpectNothingStarted(host);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigurationCheckTest,
    testing::Values(
        CheckCase{"Usable",
                  [](TessadHost&) {},
                  0,
                  {"the configuration is usable", "repository:    ds://", "/repository/",
                   "socket:        /tmp/tessad-it-"}},
        CheckCase{"NoRepository",
                  [](TessadHost& host) {
                      host.Tessactl({"store", "clear-repositories"});
                  },
                  1,
                  {"No Tessary repository configured", "the service would refuse to start"}},
        CheckCase{
            "NoStore",
            [](TessadHost& host) { fs::remove_all(host.Root() / "var/lib/corvane/configstore"); },
            1,
            {"No configuration store at ", "the service would refuse to start"}},
        CheckCase{"Malformed",
                  [](TessadHost& host) {
                      std::ofstream(host.DefaultConfigFile()) << "<config><udsPath>x</config>";
                  },
                  1,
                  {"Failed to initialize with config file", "the service would refuse to start"}},
        CheckCase{"LogLevelOutOfRange",
                  [](TessadHost& host) { host.WriteConfig("<log><level>9</level></log>"); },
                  1,
                  {"Log level 9 is outside 3..7", "the service would refuse to start"}}),
    [](const testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

// A check beside a running service neither disturbs it nor is refused by its lock.
TEST_F(StartupTest, ConfigurationCheckRunsBesideAServingInstance) {
    ASSERT_TRUE(host.StartServing());
    std::unique_ptr<ChildProcess> check = host.StartAnother({"-t"});
    EXPECT_EQ(check->WaitForExit(), 0);
    EXPECT_TRUE(check->WaitForOutput("the configuration is usable"));
    EXPECT_EQ(ReadFile(host.PidFile()), std::to_string(host.Service().Pid()));
    ExpectServing();
}

TEST_F(StartupTest, PidFileHoldsThePidUntilSigtermEndsTheService) {
    ASSERT_TRUE(host.StartServing());
    EXPECT_EQ(ReadFile(host.PidFile()), std::to_string(host.Service().Pid()));

    host.Service().Signal(SIGTERM);
    EXPECT_EQ(host.Service().WaitForExit(), 0);
    EXPECT_FALSE(fs::exists(host.PidFile()));
    EXPECT_TRUE(host.WaitForLogInOrder({"Received signal 15", "Terminating ..."}));
}

}  // namespace
}  // namespace Tessary::IntegrationTest
