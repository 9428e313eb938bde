// The waitable RPC operation: which events complete it, with what outcome, and what it logs.
#include "service/vm/tsTamberOp.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "platform/plinth/log.h"

namespace Tessary {
namespace {

using namespace std::chrono_literals;

// Reads the whole file into one string, so the checks below can search across line breaks; a file
// that cannot be opened gives an empty string, and every expected message is then reported
// missing.
std::string ReadAll(const std::string& path) {
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// One row of the table: the events fed to the operation after its first progress report, what
// WaitForCompletion must return, and the texts that must appear in the log in this order.
struct OpCase {
    const char* name;
    std::function<void(TsTamberOp&)> events;
    bool succeeded;
    std::vector<std::string> logged;  // message texts, in order
};

TEST(TsTamberOpTest, OnlyAResultOrAnInvalidStateCompletesTheWait) {
    // mkdtemp replaces the trailing XXXXXX in place, so pattern itself becomes the directory that
    // holds the log and is removed at the end.
    std::string pattern = (std::filesystem::temp_directory_path() / "tamberop-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    std::string logPath = pattern + "/log";
    Plinth::Service::ConfigureLogSinks(logPath);
    auto logger = Plinth::Service::Logger::Root().CreateLogger("TsContext");
    // Set to verbose so that the info-level progress lines expected below are not filtered out.
    logger->SetLevel(Plinth::Service::kLogVerbose);

    const OpCase cases[] = {
        {"success after progress",
         [](TsTamberOp& op) {
             op.OnProgress(1, 4);
             // A 0/0 report: the expected text ends at "[", so the percentage printed for a zero
             // total is left unchecked.
             op.OnProgress(0, 0);
             op.OnResult(TamberCpp::TamberResult(kTamberOk, ""));
         },
         true,
         {"info [TsContext] Notify in progress: 1/4 [25%]",
          "info [TsContext] Notify in progress: 0/0 ["}},
        {"failed result",
         [](TsTamberOp& op) {
             op.OnResult(TamberCpp::TamberResult(kTamberTimedOut, "No answer within 10 s"));
         },
         false,
         {"error [TsContext] Notify tamber error: No answer within 10 s"}},
        {"invalid state",
         [](TsTamberOp& op) { op.OnInvalidState(kTamberStateBroken); },
         false,
         {"error [TsContext] Tamber op (Notify) in invalid state 4"}},
    };
    for (const OpCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Flushed before truncating, so lines still buffered from the previous case are written
        // before the file is emptied and are not read as this case's.
        Plinth::Service::FlushLogs();
        std::ofstream(logPath, std::ios::trunc).close();
        std::shared_ptr<TsTamberOp> op = MakeTamberOp("Notify", logger);
        // WaitForCompletion blocks, so it runs on its own thread; the lambda holds a copy of the
        // shared_ptr, which keeps the operation alive while it waits.
        std::future<bool> waiter =
            std::async(std::launch::async, [op] { return op->WaitForCompletion(); });
        op->OnProgress(2, 3);
        // The 50 ms timeout only shows that the 2/3 report did not end the wait; the case's own
        // events must end it.
        EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout)
            << "a progress report completed the operation";
        c.events(*op);
        ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(waiter.get(), c.succeeded);
        EXPECT_EQ(op->WaitForCompletion(), c.succeeded) << "a completed operation stays completed";

        Plinth::Service::FlushLogs();
        std::string log = ReadAll(logPath);
        size_t from = 0;
        // Each message is searched for from just past the previous match, which checks the order;
        // a missing message leaves from unchanged, so the messages after it are still looked for.
        for (const std::string& message : c.logged) {
            size_t at = log.find(message, from);
            EXPECT_NE(at, std::string::npos) << message << "\nin:\n" << log;
            from = at == std::string::npos ? from : at + message.size();
        }
    }
    std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace Tessary
