// The test file system itself: what the storage tests rest on must serve, stall and fail as
// told, and let go of what it holds when told to.
#include "tests/integration/testFs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>

namespace Tessary::Test {
namespace {

namespace fs = std::filesystem;

// Each test starts only where TestFs::Unavailable gives no reason, and gets a fresh temporary
// directory whose backing/d/f holds "content" and is mounted at base/mount.
class TestFsTest : public testing::Test {
  protected:
    void SetUp() override {
        if (auto reason = TestFs::Unavailable())
            GTEST_SKIP() << *reason;
        char pattern[] = "/tmp/tessa-testfs-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base = pattern;
        fs::create_directories(base / "backing/d");
        std::ofstream(base / "backing/d/f") << "content";
        // The mount is held in an optional so it can be built once the backing files exist, and
        // destroyed in TearDown before the directory goes.
        mount.emplace(base / "backing", base / "mount");
        ASSERT_TRUE(mount->IsMounted());
    }
    void TearDown() override {
        // Reset first: the TestFs destructor unmounts and reaps the daemon, and removing base
        // while mounted would reach through the mount.
        mount.reset();
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }

    // Both markers make a failure show in the comparison: "<unopened>" when the open fails,
    // "<failed>" when reading sets badbit.
    std::string Read(const char* name) const {
        std::ifstream in(base / "mount" / name);
        if (!in)
            return "<unopened>";
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return in.bad() ? "<failed>" : text;
    }

    fs::path base;
    std::optional<TestFs> mount;
};

TEST_F(TestFsTest, ServesTheBackingDirectoryAndFailsAsTold) {
    EXPECT_EQ(Read("d/f"), "content");
    // Opens under /d/ now fail with EIO, so Read cannot open d/f.
    mount->Control("eio open /d/\n");
    EXPECT_EQ(Read("d/f"), "<unopened>");
    mount->Control("eio stat /d\n");
    struct stat status {};
    // With stats of /d failing, a stat of a path below it fails too, with EIO.
    EXPECT_NE(stat((base / "mount/d/f").c_str(), &status), 0);
    EXPECT_EQ(errno, EIO);
    // Empty commands lift every fault; Control waits 30 ms so they apply before this read.
    mount->Control("");
    EXPECT_EQ(Read("d/f"), "content");
}

TEST_F(TestFsTest, AStallHoldsOnlyItsPathsUntilItIsLifted) {
    std::ofstream(base / "backing/other") << "other";
    mount->Control("stall open /d/\n");
    // The read runs on its own thread, since a stalled open blocks the thread that makes it.
    auto stalled = std::async(std::launch::async, [this] { return Read("d/f"); });
    EXPECT_EQ(stalled.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // A path outside /d/ is still served while the stall holds d/f.
    EXPECT_EQ(Read("other"), "other");
    mount->Control("");
    ASSERT_EQ(stalled.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(stalled.get(), "content");
}

}  // namespace
}  // namespace Tessary::Test
