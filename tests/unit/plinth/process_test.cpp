/*
 * Checks that QuickExit runs the exit handler, flushes log lines still buffered and exits with the
 * low byte of its argument, so -1 becomes status 255. It also checks that SystemErrorProtector
 * puts errno back when its scope ends. The QuickExit case runs in a death-test child that runs the
 * test again, so the log path reaches the child through the environment.
 */
#include "platform/plinth/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/plinth/log.h"
#include "tests/unit/plinth/testSupport.h"

namespace {

using namespace Plinth::Service;
using namespace Plinth::System;
using namespace PlinthTest;

constexpr char kLogPathVariable[] = "PLINTH_TEST_QUICK_EXIT_LOG";

// Writes straight to standard error in one call. The death test matches this text in the child's
// stderr, and sizeof minus one leaves out the terminating NUL.
void AnnounceExit() {
    constexpr char kText[] = "exit handler ran\n";
    ssize_t ignored = ::write(STDERR_FILENO, kText, sizeof kText - 1);
    (void)ignored;
}

class QuickExitTest : public ::testing::Test {
  protected:
    // Log threads may be running, so the child starts as a fresh process that runs this test
    // again; it finds the parent's log path in its environment.
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    void TearDown() override {
        if (ownsLogPath)
            ::unsetenv(kLogPathVariable);
    }

    // The parent makes the path in its own TempDir and exports it. The child, which has a
    // different TempDir, finds the variable and returns the same path, so both sides use one file.
    // Only the side that exported the variable sets ownsLogPath and unsets it later.
    std::string SharedLogPath() {
        if (const char* inherited = std::getenv(kLogPathVariable))
            return inherited;
        std::string path = dir.Entry("exit.log");
        ::setenv(kLogPathVariable, path.c_str(), 1);
        ownsLogPath = true;
        return path;
    }

    TempDir dir;
    bool ownsLogPath = false;
};

TEST_F(QuickExitTest, RunsTheHandlerFlushesTheLogsAndExitsWithTheLowByte) {
    const std::string logPath = SharedLogPath();
    EXPECT_EXIT(
        {
            ConfigureLogSinks(logPath);
            SetExitHandler(AnnounceExit);
            static StaticLogger logger("QuickExitTest");
            for (int i = 0; i < 1000; ++i)
                LogInternal(*logger, kLogError, "last words %1", i);
            QuickExit(-1);
        },
        ::testing::ExitedWithCode(255), "exit handler ran");

    std::string log = ReadFile(logPath);
    EXPECT_NE(log.find("error [QuickExitTest] last words 999\n"), std::string::npos)
        << "lines logged before QuickExit were lost";
}

TEST(SystemErrorProtectorTest, KeepsErrnoAcrossTheScope) {
    errno = EINTR;
    {
        SystemErrorProtector protector;
        errno = EBADF;
    }
    EXPECT_EQ(errno, EINTR);
}

}  // namespace
