// The operator's view of a running service: "tessactl status" and its raw JSON document, read
// from the service's status socket, across requests of every outcome, a reload and a stop.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/integration/tessadFixture.h"

namespace Tessary::IntegrationTest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kContent[] = "status test content";

class StatusTest : public TessadTest {
  protected:
    void SetUp() override {
        host.AddFile("a/x", kContent);
        ASSERT_TRUE(host.StartServing());
    }

    // The document as "tessactl status --json" prints it; a failed command fails the test.
    json Document() const {
        TessadHost::ToolResult result = host.RunTessactl({"status", "--json"});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return json::parse(result.output, nullptr, false);
    }

    // Waits until the document shows `expected` at each pointer: the counters of a request are
    // complete only once the service has let go of it, which may be just after the client has
    // its answer.
    testing::AssertionResult WaitForDocument(const json& expected) const {
        json last;
        testing::AssertionResult shown = WaitUntil(
            [&] {
                last = Document();
                for (const auto& [pointer, value] : expected.items()) {
                    if (!last.contains(json::json_pointer(pointer)) ||
                        last.at(json::json_pointer(pointer)) != value)
                        return false;
                }
                return true;
            },
            "the status document shows " + expected.dump());
        return shown ? shown : shown << "; last document: " << last.dump(2);
    }

    // Sends a request for a missing resource and keeps the connection open: its answer waits
    // a minute or more in the delay scheduler.
    Client::UnixStream SendMissingAndWait() const {
        Client::UnixStream stream = host.Connect();
        Client::IoResult sent = stream.SendAll(FetchRequestMap("/a/missing").Encoded(),
                                               static_cast<int>(kEventTimeout.count()));
        EXPECT_EQ(sent.status, Client::IoStatus::Ok) << sent.Describe();
        return stream;
    }

    void ExpectServed() const {
        FetchReply reply = host.Fetch("/a/x");
        EXPECT_EQ(reply.result.outcome, Client::FetchOutcome::Success) << reply.result.detail;
        EXPECT_EQ(reply.content, kContent);
    }
};

const std::size_t kContentSize = sizeof kContent - 1;

// What the readable form prints after `label` on the line that begins with it; "" without one.
std::string Shown(const std::string& readable, const std::string& label) {
    std::istringstream lines(readable);
    for (std::string line; std::getline(lines, line);) {
        size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos || line.compare(start, label.size(), label) != 0)
            continue;
        size_t value = line.find_first_not_of(' ', start + label.size());
        return value == std::string::npos ? "" : line.substr(value);
    }
    return "";
}

TEST_F(StatusTest, CountsEveryOutcomeAndTheAnswersWaitingInTheDelayScheduler) {
    ExpectServed();  // from the datastore, written through to the cache
    // The copy is committed once the service lets go of the request, after the client has
    // its answer.
    ASSERT_TRUE(WaitForDocument({{"/cache/files", 1}}));
    ExpectServed();  // from the cache
    FetchReply refused = host.Fetch("/a/x", "", ".*");
    EXPECT_EQ(refused.result.header.errorCode, Protocol::kErrorAccessDenied);
    RawReply malformed = host.SendRaw(BigEndian32(0));
    EXPECT_TRUE(malformed.closed);
    Client::UnixStream waiting = SendMissingAndWait();

    EXPECT_TRUE(WaitForDocument({{"/requests/served_from_datastore", 1},
                                 {"/requests/served_from_cache", 1},
                                 {"/requests/refused", 1},
                                 {"/requests/not_found", 1},
                                 {"/requests/malformed", 1},
                                 {"/requests/dropped", 0},
                                 {"/bytes_sent", 2 * kContentSize},
                                 {"/waiting_answers", 1},
                                 {"/open_connections", 1},
                                 {"/cache/files", 1},
                                 {"/cache/bytes", kContentSize}}));

    // The readable form says the same.
    std::string readable = host.Tessactl({"status"});
    EXPECT_TRUE(Shown(readable, "tessad:")
                    .starts_with("running, pid " + std::to_string(host.Service().Pid()) + ", up "))
        << readable;
    EXPECT_EQ(Shown(readable, "socket:"), host.SocketPath() + " (listening)") << readable;
    EXPECT_EQ(Shown(readable, "served from datastore"), "1") << readable;
    EXPECT_EQ(Shown(readable, "not found"), "1") << readable;
    EXPECT_EQ(Shown(readable, "malformed"), "1") << readable;
    EXPECT_TRUE(Shown(readable, "waiting answers:").starts_with("1 ")) << readable;
    EXPECT_TRUE(Shown(readable, "repository:").find("(reachable") != std::string::npos) << readable;

    // A client that gives up on its delayed answer leaves the scheduler, and the answer counts
    // as dropped.
    waiting.Close();
    EXPECT_TRUE(WaitForDocument(
        {{"/waiting_answers", 0}, {"/requests/dropped", 1}, {"/open_connections", 0}}));
}

TEST_F(StatusTest, DocumentNamesTheProcessTheSocketsAndTheRepository) {
    json document = Document();
    ASSERT_TRUE(document.is_object());
    EXPECT_EQ(document.at("/process/pid"_json_pointer), host.Service().Pid());
    EXPECT_GE(document.at("/process/uptime_seconds"_json_pointer).get<int64_t>(), 0);
    EXPECT_TRUE(document.at("/process/started"_json_pointer).is_string());
    EXPECT_EQ(document.at("socket"), host.SocketPath());
    EXPECT_EQ(document.at("status_socket"), host.StatusSocket().string());
    EXPECT_EQ(document.at("/repository/url"_json_pointer), "ds://" + host.RepositoryDir().string());
    EXPECT_EQ(document.at("/repository/reachable"_json_pointer), true);
    EXPECT_EQ(document.at("/cache/budget_bytes"_json_pointer), 536870912);

    // Looked at anew for each document.
    fs::rename(host.RepositoryDir(), host.Root() / "gone");
    EXPECT_EQ(Document().at("/repository/reachable"_json_pointer), false);
    fs::rename(host.Root() / "gone", host.RepositoryDir());
    EXPECT_EQ(Document().at("/repository/reachable"_json_pointer), true);
}

TEST_F(StatusTest, SocketIsForTheOwnerOnlyReadsNothingAndGoesAtStop) {
    struct stat status {};
    ASSERT_EQ(::stat(host.StatusSocket().c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    // Whatever a client sends, it gets the document and the connection closes.
    Client::UnixStream stream = Client::UnixStream();
    ASSERT_EQ(Client::UnixStream::Connect(host.StatusSocket().string(), 1000, stream).status,
              Client::IoStatus::Ok);
    stream.SendAll(std::string(100, 'x'), 1000);
    RawReply reply = ReadUntilClosed(stream);
    EXPECT_TRUE(reply.closed);
    EXPECT_FALSE(json::parse(reply.bytes, nullptr, false).is_discarded()) << reply.bytes;

    host.Service().Signal(SIGTERM);
    EXPECT_EQ(host.Service().WaitForExit(), 0);
    EXPECT_FALSE(fs::exists(host.StatusSocket()));
}

TEST_F(StatusTest, SurvivesAReloadAndMovesWhenItsPathChanges) {
    ExpectServed();
    host.Service().Signal(SIGHUP);
    ASSERT_TRUE(host.WaitForLog("Ejecting in-memory caches ...", 1));
    EXPECT_TRUE(WaitForDocument(
        {{"/requests/served_from_datastore", 1}, {"/process/pid", host.Service().Pid()}}))
        << "the counters are the service's since it started, not since the reload";

    fs::path moved = host.Root() / "moved.status";
    host.WriteConfig("<statusPath>" + moved.string() + "</statusPath>");
    host.Service().Signal(SIGHUP);
    ASSERT_TRUE(host.WaitForLog("Status socket on " + moved.string()));
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(host.StatusSocket()); },
                          "the old status socket is gone"));
    struct stat status {};
    ASSERT_EQ(::stat(moved.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_TRUE(WaitForDocument(
        {{"/status_socket", moved.string()}, {"/requests/served_from_datastore", 1}}));
}

// A reload does not move the listening socket, so the document keeps naming the one the service
// listens on, not the one the configuration now names. Read from the status socket itself: the
// tool looks for the service where the configuration says.
TEST_F(StatusTest, SocketIsTheOneListenedOnAfterAReloadChangesTheSetting) {
    std::string configured = (host.Root() / "elsewhere.sock").string();
    std::string text = "<config>\n  <udsPath>" + configured + "</udsPath>\n</config>\n";
    std::ofstream(host.DefaultConfigFile()) << text;
    host.Service().Signal(SIGHUP);
    ASSERT_TRUE(host.WaitForLog("Found config udsPath=" + configured));
    ASSERT_TRUE(host.WaitForLog("Ejecting in-memory caches ..."));

    Client::UnixStream stream;
    ASSERT_EQ(Client::UnixStream::Connect(host.StatusSocket().string(), 1000, stream).status,
              Client::IoStatus::Ok);
    json document = json::parse(ReadUntilClosed(stream).bytes, nullptr, false);
    ASSERT_TRUE(document.is_object());
    EXPECT_EQ(document.at("socket"), host.SocketPath());
    EXPECT_FALSE(fs::exists(configured));
    ExpectServed();
}

// A monitor may ask every few seconds: asking must not make the service log anything, least of
// all an error, and must not open a connection to the request socket.
TEST_F(StatusTest, AskingLeavesNoTraceInTheServiceLog) {
    ASSERT_TRUE(WaitForDocument({{"/open_connections", 0}}));
    std::string before = host.Log();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(host.RunTessactl({"status"}).exitCode, 0);
        EXPECT_EQ(host.RunTessactl({"status", "--json"}).exitCode, 0);
    }
    // A connection that sends nothing is read, found empty and closed by the service in its
    // own time; a request served after the questions shows that it has caught up.
    ExpectServed();
    EXPECT_TRUE(WaitForDocument(
        {{"/open_connections", 0}, {"/requests/malformed", 0}, {"/requests/dropped", 0}}));
    std::string after = host.Log().substr(before.size());
    EXPECT_EQ(after.find("Read datamap length failed"), std::string::npos) << after;
    EXPECT_EQ(after.find(" error ["), std::string::npos) << after;
}

// Each way of not running or not answering has its own exit status and says what it is.
TEST_F(StatusTest, ExitStatusTellsWhatIsWrong) {
    struct Case {
        std::string what;
        fs::path hidden;  // renamed away for the case, then put back
        int exitCode;
        std::string message;
    };
    const Case cases[] = {
        {"service socket gone", host.SocketPath(), 4, "does not answer"},
        {"status socket gone", host.StatusSocket(), 5, "the status socket"},
        {"no PID file", host.PidFile(), 3, "no PID file"},
    };
    for (const Case& c : cases) {
        fs::path aside = c.hidden.string() + ".aside";
        fs::rename(c.hidden, aside);
        for (const char* format : {"", "--json"}) {
            std::vector<std::string> arguments{"status"};
            if (*format != '\0')
                arguments.emplace_back(format);
            TessadHost::ToolResult result = host.RunTessactl(arguments);
            EXPECT_EQ(result.exitCode, c.exitCode)
                << c.what << " " << format << ": " << result.output;
            EXPECT_NE(result.output.find(c.message), std::string::npos)
                << c.what << ": " << result.output;
        }
        fs::rename(aside, c.hidden);
    }
    EXPECT_EQ(host.RunTessactl({"status"}).exitCode, 0);

    host.Service().Signal(SIGKILL);
    host.Service().WaitForExit();
    TessadHost::ToolResult stale = host.RunTessactl({"status"});
    EXPECT_EQ(stale.exitCode, 3) << stale.output;
    EXPECT_NE(stale.output.find("stale PID file"), std::string::npos) << stale.output;
}

}  // namespace
}  // namespace Tessary::IntegrationTest
