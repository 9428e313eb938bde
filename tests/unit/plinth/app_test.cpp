/*
 * Tests application start-up against process-wide state: InitApp reads an XML config and applies
 * the root log level, a log file and the thread-pool size, or throws a Plinth::Exception and
 * leaves the root level as it was. AppTest writes each config into its own TempDir and puts the
 * root logger's level back in TearDown, since InitApp changes it for every later test in the
 * process. Other cases check that a write to a broken pipe fails with EPIPE after even a failed
 * InitApp, and that Run blocks on another thread until Stop is called.
 */
#include "platform/plinth/app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "platform/plinth/exception.h"
#include "platform/plinth/log.h"
#include "platform/plinth/threadPool.h"
#include "tests/unit/plinth/testSupport.h"

namespace {

using Plinth::Exception;
using namespace Plinth::Service;
using namespace PlinthTest;

class AppTest : public ::testing::Test {
  protected:
    std::string WriteConfig(const std::string& name, const std::string& text) {
        std::string path = dir.Entry(name);
        std::ofstream(path) << text;
        return path;
    }

    void TearDown() override { Logger::Root().SetLevel(originalLevel); }

    TempDir dir;
    // Read when the fixture is built, before the test body runs InitApp, so both TearDown and the
    // failure cases compare against the level in force before the test.
    int originalLevel = Logger::Root().GetLevel();
};

// Nothing else in this program starts the pool, so the configured size is the one it gets.
TEST_F(AppTest, InitAppAppliesLogLevelLogFileAndPoolSize) {
    std::string logPath = dir.Entry("app.log");
    // The thread count is written as " 3 " with spaces around it, so the value must be accepted
    // after trimming.
    InitApp(WriteConfig("good.xml", "<config><log><level>7</level><file>" + logPath +
                                        "</file></log><threadPool><threads> 3 "
                                        "</threads></threadPool></config>"));
    // Level 7 in the file must come out as kLogDebug.
    EXPECT_EQ(Logger::Root().GetLevel(), kLogDebug);
    EXPECT_EQ(Plinth::System::GetThreadPool().GetThreadCount(), 3);

    LogInternal(GetApp().GetLogger(), kLogDebug, "written at %1", "debug");
    // FlushLogs makes sure queued lines have reached the file before it is read.
    FlushLogs();
    // The file line carries the level name, the app logger's name in brackets and the message with
    // %1 replaced by its argument.
    EXPECT_NE(ReadFile(logPath).find("debug [tessad] written at debug\n"), std::string::npos);
}

TEST_F(AppTest, InitAppRejectsMissingMalformedAndUnusableFiles) {
    struct Case {
        const char* name;
        const char* text;  // null: the file is not there
    };
    for (const Case& c : {
             // Each case must throw: levels 2 and 8 lie outside the accepted range (6 and 7 pass
             // elsewhere), and a thread count must be a positive number with nothing after it, so
             // 0 and "4x" both fail.
             Case{"missing", nullptr},
             Case{"malformed", "<config><log><level>6</level></config>"},
             Case{"level not a number", "<config><log><level>six</level></log></config>"},
             Case{"level too high", "<config><log><level>8</level></log></config>"},
             Case{"level too low", "<config><log><level>2</level></log></config>"},
             Case{"no threads", "<config><threadPool><threads>0</threads></threadPool></config>"},
             Case{"threads not a number",
                  "<config><threadPool><threads>4x</threads></threadPool></config>"},
         }) {
        // For the missing case the path is only named in the TempDir and nothing is written, so
        // InitApp sees no file at all.
        std::string path = c.text == nullptr ? dir.Entry("absent.xml")
                                             : WriteConfig(std::string(c.name) + ".xml", c.text);
        EXPECT_THROW(InitApp(path), Exception) << c.name;
        // A failing InitApp must not leave a changed root level behind, even when the level
        // element itself was valid.
        EXPECT_EQ(Logger::Root().GetLevel(), originalLevel) << c.name;
    }
}

// Even a start-up that fails goes on to report why, possibly into a pipe whose reader is gone.
TEST_F(AppTest, AfterInitAppABrokenPipeFailsTheWriteInsteadOfEndingTheProcess) {
    // InitApp fails here, yet the write below must still return -1 with EPIPE rather than the
    // process being ended by SIGPIPE, so that disposition has to be set even when InitApp throws.
    EXPECT_THROW(InitApp(dir.Entry("absent.xml")), Exception);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    // errno is cleared so the check below can only see what this write set.
    errno = 0;
    EXPECT_EQ(::write(ends[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(ends[1]);
}

// A service runs at verbose unless its file names another level.
TEST_F(AppTest, InitAppWithoutALevelLogsVerbose) {
    Logger::Root().SetLevel(kLogError);
    // An empty config must replace the kLogError set just above with kLogVerbose, not leave it
    // alone.
    InitApp(WriteConfig("bare.xml", "<config/>"));
    EXPECT_EQ(Logger::Root().GetLevel(), kLogVerbose);
}

TEST_F(AppTest, RunBlocksUntilStop) {
    // Stop is final for the process, so a repeated run of this test has nothing left to show.
    static bool stoppedBefore = false;
    // std::exchange returns the old flag and sets it, so only the first pass in a process (for
    // example under --gtest_repeat) goes on past this line.
    if (std::exchange(stoppedBefore, true))
        GTEST_SKIP() << "the application was stopped by an earlier repetition";
    std::atomic<bool> stopCalled{false};
    std::promise<bool> returned;
    auto future = returned.get_future();
    std::thread runner([&] {
        GetApp().Run();
        // stopCalled is read only after Run has returned; it holds true only if Run waited until
        // the main thread had started to stop.
        returned.set_value(stopCalled.load());
    });
    stopCalled.store(true);
    GetApp().Stop();
    // The wait is bounded by kEventBound; on time-out the runner is detached, since joining a
    // thread stuck in Run would hang the whole test binary.
    if (future.wait_for(kEventBound) != std::future_status::ready) {
        runner.detach();
        FAIL() << "Run did not return after Stop";
    }
    runner.join();
    EXPECT_TRUE(future.get()) << "Run returned before Stop was called";
}

}  // namespace
