/*
 * Checks the notification messages sent to a service manager. A test NotifyManager binds a
 * datagram socket, NOTIFY_SOCKET is pointed at it, and the text each call sends is received and
 * compared. Both a filesystem path and a name starting with @, the abstract-socket form, are used.
 * Other tests cover the monotonic stamp in reload messages, keeping a status on one line, values
 * of the variable that must send nothing, and a full queue.
 */
#include "service/status/systemdNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/notifyManager.h"

namespace Tessary::SystemdNotify {
namespace {

namespace fs = std::filesystem;

using TestSupport::MonotonicMicroseconds;
using TestSupport::NotifyManager;

class SystemdNotifyTest : public testing::Test {
  protected:
    // mkdtemp replaces the XXXXXX in place, so the name is built in a writable string whose buffer
    // it edits.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "notify.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // Unsetting NOTIFY_SOCKET keeps one test's target from reaching later tests.
        unsetenv("NOTIFY_SOCKET");
        fs::remove_all(dir);
    }

    static void Point(const std::string& name) { setenv("NOTIFY_SOCKET", name.c_str(), 1); }
    // The abstract name reuses the unique directory path, so it differs between fixtures too.
    std::string AbstractName() const { return "@" + dir.string(); }

    fs::path dir;
};

TEST_F(SystemdNotifyTest, EachCallArrivesAsOneDatagramAtAPathOrAnAbstractName) {
    for (const std::string& name : {(dir / "notify").string(), AbstractName()}) {
        SCOPED_TRACE(name);
        NotifyManager manager(name);
        ASSERT_TRUE(manager.Bound()) << std::strerror(errno);
        Point(name);

        EXPECT_TRUE(Ready());
        EXPECT_EQ(manager.Receive(), "READY=1");
        EXPECT_TRUE(Stopping());
        EXPECT_EQ(manager.Receive(), "STOPPING=1\nSTATUS=stopping");
        EXPECT_TRUE(ExtendTimeout(std::chrono::seconds(16)));
        // Sixteen seconds are sent as 16000000 microseconds.
        EXPECT_EQ(manager.Receive(), "EXTEND_TIMEOUT_USEC=16000000");
        EXPECT_TRUE(Status("serving /srv/repo, cache 43%"));
        EXPECT_EQ(manager.Receive(), "STATUS=serving /srv/repo, cache 43%");
        // No datagram is left over, so each call sent exactly one.
        EXPECT_EQ(manager.Receive(), std::nullopt);
    }
}

TEST_F(SystemdNotifyTest, ReloadingCarriesTheMonotonicClockInMicroseconds) {
    std::string name = (dir / "notify").string();
    NotifyManager manager(name);
    ASSERT_TRUE(manager.Bound());
    Point(name);

    // The stamp must lie between readings of the same clock taken just before and just after the
    // call.
    long long before = MonotonicMicroseconds();
    ASSERT_TRUE(Reloading());
    long long after = MonotonicMicroseconds();
    std::optional<std::string> message = manager.Receive();
    ASSERT_TRUE(message);
    const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
    ASSERT_THAT(*message, testing::StartsWith(prefix));
    long long stamp = std::stoll(message->substr(prefix.size()));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_THAT(*message, testing::EndsWith("\nSTATUS=reloading the configuration"));
}

// A newline would end the status and start an assignment of the client's choosing.
TEST_F(SystemdNotifyTest, StatusStaysOneLine) {
    std::string name = AbstractName();
    NotifyManager manager(name);
    ASSERT_TRUE(manager.Bound());
    Point(name);
    ASSERT_TRUE(Status("serving /srv/odd\nREADY=1, cache 1%"));
    EXPECT_EQ(manager.Receive(), "STATUS=serving /srv/odd READY=1, cache 1%");
}

TEST_F(SystemdNotifyTest, NothingIsSentWithoutAUsableVariable) {
    std::string name = (dir / "notify").string();
    NotifyManager manager(name);
    ASSERT_TRUE(manager.Bound());

    unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(Ready());
    for (const std::string& unusable :
         {std::string(), std::string("@"), std::string("relative/notify"),
          std::string(sizeof(sockaddr_un::sun_path), '/'), (dir / "gone").string()}) {
        SCOPED_TRACE(unusable);
        Point(unusable);
        EXPECT_FALSE(Ready());
    }
    // The manager's path was never set in the variable, so nothing reaches it.
    EXPECT_EQ(manager.Receive(), std::nullopt);
}

// A manager that stops reading must not hold up the service: once its queue is full, sending
// fails at once instead of waiting.
TEST_F(SystemdNotifyTest, AFullQueueDropsTheMessageWithoutBlocking) {
    std::string name = (dir / "notify").string();
    NotifyManager manager(name);
    ASSERT_TRUE(manager.Bound());
    Point(name);
    constexpr int kFarMoreThanAnyQueue = 1000000;
    int sent = 0;
    // The manager never reads; the loop ends at the first failed Status, and its bound keeps a
    // sender that never fails from looping forever.
    while (sent < kFarMoreThanAnyQueue && Status(std::string(1024, 'x')))
        ++sent;
    EXPECT_LT(sent, kFarMoreThanAnyQueue);
    EXPECT_GT(sent, 0);
}

}  // namespace
}  // namespace Tessary::SystemdNotify
