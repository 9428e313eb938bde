// Clients that would wear the service out: a burst of requests for what does not exist from
// clients that leave at once, connections that say nothing, and more waiting answers than the
// service has descriptors. Whatever they do, a good request is still served at once and the
// service gives back what they held.
#include <poll.h>

#include <iostream>
#include <string>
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
    // The service holds all it can: its descriptor table is full.
    ASSERT_TRUE(host.WaitForLog("Too many open files"));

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

}  // namespace
}  // namespace Tessary::IntegrationTest
