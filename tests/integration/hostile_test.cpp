// Clients that would wear the service out: a burst of requests for what does not exist from
// clients that leave at once, connections that say nothing, and more waiting answers than the
// service has descriptors. Whatever they do, a good request is still served at once and the
// service gives back what they held.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/integration/tessadFixture.h"

namespace Tessary::IntegrationTest {
namespace {

constexpr char kContent[] = "content of a/x";
// Generous: a healthy service needs a small part of it, and the faults guarded against keep
// a good request waiting for a minute or more.
#if defined(TESSAD_SANITIZE_ADDRESS) || defined(TESSAD_SANITIZE_THREAD)
constexpr auto kPrompt = 10s;
#else
constexpr auto kPrompt = 1s;
#endif
// More connections than the service's 1,024 descriptors can hold.
constexpr int kMoreThanTheServiceHolds = 1100;
constexpr int kBurst = 2000;

class HostileClientsTest : public TessadTest {
  protected:
    void SetUp() override {
        RaiseOpenFilesLimit();
        // Every connection of this test comes from one process: let it hold as many idle ones
        // as the service has descriptors.
        host.WriteConfig(
            "<connections><pendingPerProcess>100000</pendingPerProcess></connections>");
        host.AddFile("a/x", kContent);
        ASSERT_TRUE(host.StartServing());
        // The first requests also set up what later ones share (the copy the first writes
        // through and the second, a hit, keeps open with its directory); count the descriptors
        // after them.
        ExpectServedPromptly();
        ASSERT_TRUE(host.WaitForLog("Committed "));
        ExpectServedPromptly();
        ASSERT_TRUE(host.WaitForLog("Accessing /a/x from cache"));
        idleDescriptors = Descriptors();
    }

    int Descriptors() { return CountOpenDescriptors(host.Service().Pid()); }

    void ExpectServedPromptly() {
        auto start = std::chrono::steady_clock::now();
        FetchReply reply = host.Fetch("/a/x", "", "", kPrompt);
        auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(reply.result.outcome, Client::FetchOutcome::Success) << reply.result.detail;
        EXPECT_EQ(reply.content, kContent);
        EXPECT_LE(elapsed, kPrompt);
    }

    testing::AssertionResult DescriptorsBackToIdle() {
        return WaitUntil([this] { return Descriptors() <= idleDescriptors; },
                         "the service's descriptors are back to " + std::to_string(idleDescriptors),
                         kPrompt);
    }

    // Connects and sends `bytes` (nothing when empty), keeping the connection open.
    Client::UnixStream ConnectAndSend(const std::string& bytes) {
        Client::UnixStream stream = host.Connect();
        if (!bytes.empty()) {
            Client::IoResult sent = stream.SendAll(bytes, static_cast<int>(kEventTimeout.count()));
            EXPECT_EQ(sent.status, Client::IoStatus::Ok) << sent.Describe();
        }
        return stream;
    }

    int idleDescriptors = 0;
};

std::string MissingResourceRequest(int index) {
    return FetchRequestMap("/a/missing-" + std::to_string(index)).Encoded();
}

TEST_F(HostileClientsTest, BurstOfMissingResourcesFromClientsThatLeaveHoldsNoDescriptors) {
    for (int i = 0; i < kBurst; ++i)
        ConnectAndSend(MissingResourceRequest(i));  // and closes at once

    ExpectServedPromptly();
    EXPECT_TRUE(DescriptorsBackToIdle()) << Descriptors() << " open";
    // Each became a waiting answer that was let go, not a request that was never read.
    EXPECT_TRUE(host.WaitForLog(": the client closed the connection", kBurst));
}

TEST_F(HostileClientsTest, ConnectionsThatSayNothingCostNoCpuAndLeaveNothingBehind) {
#ifdef TESSAD_SANITIZE_ADDRESS
    // UBSan checks an object's type through a pipe; with the service's descriptor table full,
    // as this test makes it, the check cannot be made and reports a false "invalid vptr".
    GTEST_SKIP() << "the undefined-behaviour checker needs free descriptors";
#endif
    std::vector<Client::UnixStream> silent;
    const std::string halfAPrefix = BigEndian32(64).substr(0, 2);
    for (int i = 0; i < kMoreThanTheServiceHolds; ++i)
        silent.push_back(ConnectAndSend(i % 2 == 0 ? "" : halfAPrefix));
    // The service holds all it can: the oldest idle connections gave way to the newer ones.
    ASSERT_TRUE(host.WaitForLog("connections that had not sent a whole request"));

    // The one resource bound asked of this test: idle connections wait in the reactor.
    constexpr auto kWindow = 3s;
    pid_t pid = host.Service().Pid();
    std::chrono::milliseconds cpuBefore = CpuTime(pid);
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);  // the measurement window, not a wait for an event
    auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::chrono::milliseconds cpu = CpuTime(pid) - cpuBefore;
    std::cout << "service CPU with " << silent.size() << " silent connections: " << cpu.count()
              << " ms in " << wall.count() << " ms\n";
    EXPECT_LT(cpu * 20, wall) << "more than 5% of a core";

    silent.clear();
    ExpectServedPromptly();
    EXPECT_TRUE(DescriptorsBackToIdle()) << Descriptors() << " open";
}

TEST_F(HostileClientsTest, OldestWaitingAnswersGiveWayWhenDescriptorsRunShort) {
    std::vector<Client::UnixStream> waiting;
    for (int i = 0; i < kMoreThanTheServiceHolds; ++i)
        waiting.push_back(ConnectAndSend(MissingResourceRequest(i)));
    const std::string newest = "/a/missing-" + std::to_string(kMoreThanTheServiceHolds - 1);
    ASSERT_TRUE(host.WaitForLog("Slowing down response for resource " + newest + " by"));

    ExpectServedPromptly();
    // The oldest was closed without an answer; the newest still waits for its own.
    RawReply oldest = ReadUntilClosed(waiting.front(), kPrompt);
    EXPECT_TRUE(oldest.closed);
    EXPECT_EQ(Hex(oldest.bytes), "");
    EXPECT_TRUE(
        host.WaitForLog("Dropped the delayed answer for resource /a/missing-0: "
                        "descriptors are short"));
    pollfd last{waiting.back().Descriptor(), POLLIN, 0};
    EXPECT_EQ(::poll(&last, 1, 0), 0) << "the newest waiting answer was let go too";
}

// ---- One process holding many idle connections ----

constexpr int kFlood = 10000;

std::system_error FloodError(const char* what) {
    return std::system_error(errno, std::generic_category(), what);
}
constexpr int kGoodRequests = 100;

// A child process that connects kFlood times to the service and sends nothing, then, when
// told, counts how many of its connections the service has closed.
class Flood {
  public:
    explicit Flood(const std::string& socketPath) {
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
            throw FloodError("pipe2");
        descriptors.resize(kFlood, -1);
        pid = ::fork();
        if (pid < 0)
            throw FloodError("fork");
        if (pid == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            RunChild(socketPath, toChild[0], fromChild[1]);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        command = toChild[1];
        report = fromChild[0];
    }
    ~Flood() {
        ::close(command);
        ::close(report);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    pid_t Pid() const { return pid; }
    // How many connections the child made before it stopped; kFlood when all were made.
    int WaitConnected() { return ReadReport(); }
    int CountClosedByTheService() {
        char go = 'c';
        if (::write(command, &go, 1) != 1)
            throw FloodError("write");
        return ReadReport();
    }

  private:
    // Only system calls from here on: the parent has threads.
    [[noreturn]] void RunChild(const std::string& socketPath, int commands, int reports) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        // A connection the service cannot take at all stops the flood instead of hanging it.
        timeval patience{10, 0};
        int made = 0;
        for (; made < kFlood; ++made) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 ||
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience) != 0 ||
                ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                break;
            }
            descriptors[static_cast<size_t>(made)] = fd;
        }
        Report(reports, made);
        char go = 0;
        if (::read(commands, &go, 1) != 1)
            ::_exit(1);
        int closed = 0;
        for (int i = 0; i < made; ++i) {
            pollfd state{descriptors[static_cast<size_t>(i)], POLLIN, 0};
            if (::poll(&state, 1, 0) == 1)
                ++closed;
        }
        Report(reports, closed);
        // Holds the connections until the parent goes.
        ::_exit(::read(commands, &go, 1) < 0 ? 1 : 0);
    }
    static void Report(int reports, int value) {
        if (::write(reports, &value, sizeof value) != sizeof value)
            ::_exit(1);
    }
    int ReadReport() {
        pollfd ready{report, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(kEventTimeout.count()) * 3) != 1)
            return -1;
        int value = -1;
        return ::read(report, &value, sizeof value) == sizeof value ? value : -1;
    }

    pid_t pid = -1;
    int command = -1;
    int report = -1;
    std::vector<int> descriptors;  // allocated before the fork
};

struct FloodCase {
    const char* name;
    std::string settings;
    // At most this many of the flood's connections are still open in the service.
    int mostHeld;
    std::string logged;  // how the service said it closed them
};

class FloodTest : public TessadTest, public testing::WithParamInterface<FloodCase> {};

// The flood's idle connections are what gives way, whether its process runs into its own limit
// or the service into its descriptors; every request of another client is answered at once.
TEST_P(FloodTest, AnotherClientIsServedWhileOneProcessHoldsTenThousandIdleConnections) {
    RaiseOpenFilesLimit();
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < kFlood + 100)
        GTEST_SKIP() << "the test process may open only " << limit.rlim_cur << " files";
    host.WriteConfig(GetParam().settings);
    host.AddFile("a/x", kContent);
    ASSERT_TRUE(host.StartServing());

    Flood flood(host.SocketPath());
    ASSERT_EQ(flood.WaitConnected(), kFlood) << "the service stopped taking connections";
    int answered = 0;
    std::chrono::steady_clock::duration slowest{};
    for (int i = 0; i < kGoodRequests; ++i) {
        auto start = std::chrono::steady_clock::now();
        FetchReply reply = host.Fetch("/a/x", "", "", kPrompt);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        if (reply.result.outcome == Client::FetchOutcome::Success && reply.content == kContent)
            ++answered;
    }
    std::cout << "slowest of " << kGoodRequests << " requests: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";
    EXPECT_EQ(answered, kGoodRequests);
    EXPECT_GE(flood.CountClosedByTheService(), kFlood - GetParam().mostHeld);
    EXPECT_TRUE(host.WaitForLog(GetParam().logged));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, FloodTest,
    testing::Values(
        FloodCase{"PerProcessLimit", "", 128, "holds 128 connections without a whole request"},
        FloodCase{"DescriptorsRunShort",
                  "<connections><pendingPerProcess>100000</pendingPerProcess></connections>", 1024,
                  "connections that had not sent a whole request"}),
    [](const testing::TestParamInfo<FloodCase>& info) { return info.param.name; });

}  // namespace
}  // namespace Tessary::IntegrationTest
