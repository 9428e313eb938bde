// SIGTERM under load: the service takes nothing new, closes what has no answer under way, lets
// the responses being sent finish within the grace bound, and then ends as before.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "lib/protocol/protocol.h"
#include "tests/integration/tessadFixture.h"

namespace Tessary::IntegrationTest {
namespace {

using testing::HasSubstr;

constexpr size_t kLargeSize = 64u << 20;
constexpr int kIoTimeoutMs = 30000;

// A response read by hand, so that the test decides when the client reads.
class SlowReader {
  public:
    SlowReader(const TessadHost& host, const std::string& path) : stream(host.Connect()) {
        // A small receive buffer keeps most of the content on the service's side until read.
        int size = 4096;
        ::setsockopt(stream.Descriptor(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        EXPECT_EQ(stream.SendAll(FetchRequestMap(path).Encoded(), kIoTimeoutMs).status,
                  Client::IoStatus::Ok);
    }

    // Reads the answer's frame and `bytes` of the content.
    void ReadHeaderAnd(size_t bytes) {
        char length[Protocol::kFrameLengthSize];
        ASSERT_EQ(stream.ReadFull(length, sizeof length, kIoTimeoutMs).status,
                  Client::IoStatus::Ok);
        std::string frame(Protocol::ReadBigEndian32(length), '\0');
        ASSERT_EQ(stream.ReadFull(frame.data(), frame.size(), kIoTimeoutMs).status,
                  Client::IoStatus::Ok);
        ReadContent(bytes);
    }

    // Reads until the service closes the connection.
    void ReadToEnd() { content += ReadUntilClosed(stream).bytes; }

    std::string content;

  private:
    void ReadContent(size_t bytes) {
        size_t start = content.size();
        content.resize(start + bytes);
        Client::IoResult io = stream.ReadFull(content.data() + start, bytes, kIoTimeoutMs);
        content.resize(start + io.bytes);
    }

    Client::UnixStream stream;
};

struct DrainCase {
    const char* name;
    bool fromCache;
    bool readerStalls;  // the client stops reading until the service has ended
    // Short when the bound is what the case shows; otherwise long enough for a loaded machine.
    int graceSeconds;
};

class StopDrainTest : public TessadTest, public testing::WithParamInterface<DrainCase> {};

TEST_P(StopDrainTest, ResponsesUnderWayFinishWithinTheGraceBound) {
    const DrainCase& param = GetParam();
    std::string content = RandomBytes(kLargeSize, 7);
    host.AddFile("big/disk.img", content);
    std::string grace = std::to_string(param.graceSeconds);
    host.WriteConfig("<stopGraceSeconds>" + grace + "</stopGraceSeconds>");
    ASSERT_TRUE(host.StartServing());
    if (param.fromCache) {
        ExpectContent(host.Fetch("/big/disk.img"), content);
        ASSERT_TRUE(host.WaitForLog("Committed "));
    }

    SlowReader reader(host, "/big/disk.img");
    reader.ReadHeaderAnd(1u << 20);
    host.Service().Signal(SIGTERM);
    ASSERT_TRUE(host.WaitForLog("Stopping: closed 0 delayed answers; waiting up to " + grace +
                                " s for 1 responses and 0 requests still arriving"));
    if (param.readerStalls) {
        ASSERT_EQ(host.Service().WaitForExit(), 0);
        reader.ReadToEnd();
        EXPECT_LT(reader.content.size(), content.size());
        EXPECT_THAT(host.Log(), HasSubstr("Drained 0 responses in "));
        EXPECT_THAT(host.Log(), HasSubstr(", 1 cut (cut at the grace bound)"));
    } else {
        reader.ReadToEnd();
        ASSERT_EQ(host.Service().WaitForExit(), 0);
        EXPECT_EQ(reader.content.size(), content.size());
        EXPECT_TRUE(reader.content == content) << "the content differs";
        EXPECT_THAT(host.Log(), HasSubstr("Drained 1 responses in "));
        EXPECT_THAT(host.Log(), HasSubstr(", 0 cut (none left)"));
    }
    EXPECT_TRUE(host.WaitForLogInOrder({"Drained ", "Terminating ..."}));
    EXPECT_FALSE(std::filesystem::exists(host.PidFile()));
}

INSTANTIATE_TEST_SUITE_P(
    Sources, StopDrainTest,
    testing::Values(DrainCase{"FromTheCache", true, false, 120},
                    DrainCase{"FromTheRepositoryWithWriteThrough", false, false, 120},
                    DrainCase{"ToAClientTooSlowForTheBound", true, true, 1}),
    [](const testing::TestParamInfo<DrainCase>& info) { return info.param.name; });

// Neither data nor the end of the stream has arrived: the connection still waits.
bool StillWaiting(const Client::UnixStream& stream) {
    pollfd readable{stream.Descriptor(), POLLIN, 0};
    return ::poll(&readable, 1, 0) == 0;
}

// Under socket activation, a connection made during the drain waits in the manager's queue
// and is served by the next instance; one that does not finish its request is closed.
TEST_F(TessadTest, WhatArrivesDuringTheDrainWaitsForTheNextInstance) {
    ManagerSocket socket(host.SocketPath(), true);
    ASSERT_TRUE(socket.bound) << std::strerror(errno);
    std::string content = RandomBytes(kLargeSize, 9);
    host.AddFile("big/disk.img", content);
    host.AddFile("small/x", "small content");
    auto startActivated = [&] {
        host.StartThroughShell("export LISTEN_PID=$$ LISTEN_FDS=1;", {}, socket.descriptor);
        return host.WaitForLog("Started named pipe server on ");
    };
    ASSERT_TRUE(startActivated());
    // Still sending its request. The queue is first come, first served: it was accepted
    // before the response below began.
    Client::UnixStream idle = host.Connect();
    ASSERT_EQ(idle.SendAll(std::string_view("\0\0", 2), kIoTimeoutMs).status, Client::IoStatus::Ok);
    SlowReader reader(host, "/big/disk.img");
    reader.ReadHeaderAnd(1u << 20);

    host.Service().Signal(SIGTERM);
    ASSERT_TRUE(host.WaitForLog("for 1 responses and 1 requests still arriving"));
    RawReply closed = ReadUntilClosed(idle);
    EXPECT_TRUE(closed.closed);
    EXPECT_EQ(closed.bytes, "");
    Client::UnixStream late = host.Connect();
    ASSERT_EQ(late.SendAll(FetchRequestMap("/small/x").Encoded(), kIoTimeoutMs).status,
              Client::IoStatus::Ok);
    reader.ReadToEnd();
    ASSERT_EQ(host.Service().WaitForExit(), 0);
    EXPECT_TRUE(reader.content == content) << "the response under way ends whole";
    EXPECT_TRUE(StillWaiting(late)) << "the stopping instance answered a late connection";

    ASSERT_TRUE(startActivated());
    RawReply served = ReadUntilClosed(late);
    EXPECT_TRUE(served.closed);
    EXPECT_THAT(served.bytes, HasSubstr("small content"));
}

TEST_F(TessadTest, SecondSigtermEndsTheDrainAtOnce) {
    host.AddFile("big/disk.img", RandomBytes(kLargeSize, 11));
    host.WriteConfig("<stopGraceSeconds>600</stopGraceSeconds>");
    ASSERT_TRUE(host.StartServing());
    SlowReader reader(host, "/big/disk.img");
    reader.ReadHeaderAnd(1u << 20);

    host.Service().Signal(SIGTERM);
    ASSERT_TRUE(host.WaitForLog("waiting up to 600 s for 1 responses"));
    host.Service().Signal(SIGTERM);
    ASSERT_EQ(host.Service().WaitForExit(), 0);
    EXPECT_THAT(host.Log(), HasSubstr(", 1 cut (cut by a second SIGTERM)"));
    EXPECT_FALSE(std::filesystem::exists(host.PidFile()));
}

// A reload that moves the repository and rebuilds the cache while two responses are being
// sent, one from a cache copy and one from the repository with write-through: both finish from
// the files they opened, and the service then serves from the new repository.
TEST_F(TessadTest, ReloadUnderLoadCutsNothing) {
    std::string cached = RandomBytes(kLargeSize, 13);
    std::string written = RandomBytes(kLargeSize, 15);
    host.AddFile("big/cached.img", cached);
    host.AddFile("big/written.img", written);
    ASSERT_TRUE(host.StartServing());
    ExpectContent(host.Fetch("/big/cached.img"), cached);
    ASSERT_TRUE(host.WaitForLog("Committed "));

    SlowReader fromCache(host, "/big/cached.img");
    SlowReader fromRepository(host, "/big/written.img");
    fromCache.ReadHeaderAnd(1u << 20);
    fromRepository.ReadHeaderAnd(1u << 20);
    std::filesystem::path moved = host.Root() / "moved";
    std::filesystem::create_directories(moved / "big");
    std::ofstream(moved / "big/new.txt") << "new repository";
    host.Tessactl({"store", "set-repository", "--url", "ds://" + moved.string()});
    host.Service().Signal(SIGHUP);
    ASSERT_TRUE(host.WaitForLog("Ejecting in-memory caches ..."));
    FetchReply fresh = host.Fetch("/big/new.txt");
    EXPECT_EQ(fresh.content, "new repository") << fresh.result.detail;

    fromCache.ReadToEnd();
    fromRepository.ReadToEnd();
    EXPECT_EQ(fromCache.content.size(), cached.size());
    EXPECT_TRUE(fromCache.content == cached) << "the copy's content differs";
    EXPECT_EQ(fromRepository.content.size(), written.size());
    EXPECT_TRUE(fromRepository.content == written) << "the repository's content differs";
}

}  // namespace
}  // namespace Tessary::IntegrationTest
