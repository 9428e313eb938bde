// libtessa against a live service: every outcome a program can meet, through all three ways of
// fetching, and many fetches on one thread through handles while some wait for delayed answers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "tests/integration/tessadFixture.h"
#include "tests/libtessa/libtessaTestSupport.h"

namespace Tessary::LibtessaTest {
namespace {

using IntegrationTest::RandomBytes;
using IntegrationTest::TessadTest;

const std::string kSmall = "content of a/small\n";
const std::string kLarge = RandomBytes(3 << 20, 7);  // far more than a socket buffer holds

class LibtessaTest : public TessadTest, public testing::WithParamInterface<Way> {
  protected:
    void SetUp() override {
        host.AddFile("a/small", kSmall);
        host.AddFile("a/large", kLarge);
        host.AddSparseFile("a/huge", 64 << 20);
        ASSERT_TRUE(host.StartServing());
    }

    Request Ask(const std::string& resource) const { return {host.SocketPath(), resource}; }
};

struct OutcomeCase {
    const char* name;
    Request request;  // socket left empty: the service's
    tessa_status status;
    int64_t errorCode;
    const std::string* content;  // expected content when served
    const char* inMessage;       // the message holds this
};

TEST_P(LibtessaTest, EveryOutcomeIsReportedWithItsMessage) {
    const OutcomeCase cases[] = {
        {"served small", {{}, "/a/small"}, TESSA_SERVED, 0, &kSmall, "served"},
        {"served large", {{}, "/a/large"}, TESSA_SERVED, 0, &kLarge, "served"},
        {"refused by a deny rule",
         {{}, "/a/small", "", ".*"},
         TESSA_REFUSED,
         1,
         nullptr,
         "Access check failed"},
        {"a grant rule lets it through",
         {{}, "/a/small", "/a/.*", ".*"},
         TESSA_SERVED,
         0,
         &kSmall,
         "served"},
        // A relative path is a malformed request: refused by closing without a byte.
        {"malformed request",
         {{}, "a/small"},
         TESSA_CLOSED_WITHOUT_ANSWER,
         0,
         nullptr,
         "no response"},
        // The answer to a missing resource waits a minute or more: the time-out ends it.
        {"time-out", {{}, "/a/missing", "", "", 300}, TESSA_TIMED_OUT, 0, nullptr, "timed out"},
        {"no service",
         {"/nonexistent/tessad.sock", "/a/small"},
         TESSA_CONNECT_FAILED,
         0,
         nullptr,
         "/nonexistent/tessad.sock"},
        {"no path", {{}, ""}, TESSA_INVALID_REQUEST, 0, nullptr, "no resource path"},
    };
    for (OutcomeCase c : cases) {
        SCOPED_TRACE(c.name);
        if (c.request.socket.empty())
            c.request.socket = host.SocketPath();
        Fetched fetched = FetchBy(GetParam(), c.request);
        EXPECT_EQ(fetched.result.status, c.status)
            << tessa_status_name(fetched.result.status) << ": " << fetched.result.message;
        EXPECT_EQ(fetched.result.error_code, c.errorCode);
        EXPECT_NE(std::string(fetched.result.message).find(c.inMessage), std::string::npos)
            << fetched.result.message;
        const std::string expected = c.content != nullptr ? *c.content : "";
        EXPECT_EQ(fetched.content.size(), expected.size());
        EXPECT_TRUE(fetched.content == expected);
        EXPECT_EQ(fetched.result.content_bytes, expected.size());
    }
}

TEST_P(LibtessaTest, ServiceGoneInTheMiddleOfTheContentEndsShort) {
    bool killed = false;
    Fetched fetched = FetchBy(GetParam(), Ask("/a/huge"), [&] {
        if (!killed)
            host.Service().Signal(SIGKILL);
        killed = true;
    });
    EXPECT_TRUE(killed);
    EXPECT_EQ(fetched.result.status, TESSA_ENDED_SHORT)
        << tessa_status_name(fetched.result.status) << ": " << fetched.result.message;
    EXPECT_GT(fetched.content.size(), 0u);
    EXPECT_LT(fetched.content.size(), 64u << 20);
    EXPECT_EQ(fetched.result.content_bytes, fetched.content.size());
    EXPECT_NE(std::string(fetched.result.message).find("content bytes"), std::string::npos)
        << fetched.result.message;
}

TEST_P(LibtessaTest, ContentThatCannotBeDeliveredStopsTheFetch) {
    if (GetParam() == Way::kDescriptor) {
        // A descriptor that takes no writes.
        int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        tessa_result result;
        EXPECT_EQ(tessa_fetch_fd(host.SocketPath().c_str(), "/a/large", nullptr, nullptr, 30000,
                                 readOnly, &result),
                  TESSA_STOPPED);
        ::close(readOnly);
        EXPECT_NE(std::string(result.message).find("writing the content"), std::string::npos)
            << result.message;
        return;
    }
    auto refuse = [](const void*, size_t, uint64_t, void*) { return 1; };
    tessa_result result;
    if (GetParam() == Way::kFunction) {
        tessa_fetch_cb(host.SocketPath().c_str(), "/a/large", nullptr, nullptr, 30000, refuse,
                       nullptr, &result);
    } else {
        tessa_handle* handle = tessa_start(host.SocketPath().c_str(), "/a/large", nullptr, nullptr,
                                           30000, refuse, nullptr);
        DriveToEnd(handle);
        tessa_handle_result(handle, &result);
        tessa_handle_free(handle);
    }
    EXPECT_EQ(result.status, TESSA_STOPPED) << result.message;
    EXPECT_GT(result.content_bytes, 0u);
    EXPECT_LT(result.content_bytes, kLarge.size());
}

INSTANTIATE_TEST_SUITE_P(Ways, LibtessaTest,
                         testing::Values(Way::kDescriptor, Way::kFunction, Way::kHandle),
                         [](const auto& info) { return std::string(WayName(info.param)); });

// One thread, one poll over every handle: fetches that are answered at once all end while
// others wait for delayed answers, which only a loop that never blocks on one fetch allows.
TEST_F(TessadTest, ManyFetchesOnOneThreadEndWhileOthersWaitForDelayedAnswers) {
    host.AddFile("a/small", kSmall);
    host.AddFile("a/large", kLarge);
    ASSERT_TRUE(host.StartServing());

    struct Pending {
        Pending(std::string resource, std::string deny, tessa_status expected,
                const std::string* content)
            : resource(std::move(resource)),
              deny(std::move(deny)),
              expected(expected),
              content(content) {}

        std::string resource;
        std::string deny;
        tessa_status expected;
        const std::string* content;
        Collector collector;
        tessa_handle* handle = nullptr;
    };
    constexpr int kDelayed = 8;
    std::vector<Pending> fetches;
    fetches.reserve(48);
    for (int i = 0; i < 8; ++i) {
        if (i < kDelayed)
            fetches.emplace_back("/a/missing-" + std::to_string(i), "", TESSA_IN_PROGRESS, nullptr);
        fetches.emplace_back("/a/small", "", TESSA_SERVED, &kSmall);
        fetches.emplace_back("/a/large", "", TESSA_SERVED, &kLarge);
        fetches.emplace_back("/a/small", ".*", TESSA_REFUSED, nullptr);
        fetches.emplace_back("a/small", "", TESSA_CLOSED_WITHOUT_ANSWER, nullptr);
        fetches.emplace_back("/a/large", "", TESSA_SERVED, &kLarge);
    }
    for (Pending& fetch : fetches) {
        // No time-out: the delayed answers may take minutes.
        fetch.handle = tessa_start(host.SocketPath().c_str(), fetch.resource.c_str(), nullptr,
                                   fetch.deny.c_str(), 0, &Collector::Take, &fetch.collector);
        ASSERT_NE(fetch.handle, nullptr);
    }
    auto answeredAtOnce = [](const Pending& fetch) { return fetch.expected != TESSA_IN_PROGRESS; };
    auto isRunning = [](const Pending& fetch) {
        return tessa_handle_result(fetch.handle, nullptr) == TESSA_IN_PROGRESS;
    };
    auto deadline = std::chrono::steady_clock::now() + IntegrationTest::kEventTimeout;
    while (std::any_of(fetches.begin(), fetches.end(),
                       [&](const Pending& f) { return answeredAtOnce(f) && isRunning(f); })) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << [&] {
            std::string running;
            for (const Pending& fetch : fetches) {
                if (answeredAtOnce(fetch) && isRunning(fetch))
                    running += fetch.resource + " (" +
                               std::to_string(fetch.collector.content.size()) + " bytes) ";
            }
            return "still running: " + running;
        }();
        std::vector<pollfd> waits;
        std::vector<Pending*> owners;
        int waitMs = 1000;
        for (Pending& fetch : fetches) {
            if (!isRunning(fetch))
                continue;
            // A descriptor of -1 leaves the entry out of the poll: the fetch waits only for time
            // (a connection tried again while the service's queue is full).
            waits.push_back({tessa_handle_fd(fetch.handle), tessa_handle_events(fetch.handle), 0});
            owners.push_back(&fetch);
            int fetchMs = tessa_handle_timeout(fetch.handle);
            if (fetchMs >= 0)
                waitMs = std::min(waitMs, fetchMs);
        }
        ASSERT_GE(::poll(waits.data(), waits.size(), waitMs), 0);
        for (size_t i = 0; i < waits.size(); ++i) {
            if (waits[i].revents != 0 || waits[i].fd < 0)
                tessa_handle_continue(owners[i]->handle);
        }
    }
    for (Pending& fetch : fetches) {
        SCOPED_TRACE(fetch.resource);
        tessa_result result;
        EXPECT_EQ(tessa_handle_result(fetch.handle, &result), fetch.expected) << result.message;
        const std::string expected = fetch.content != nullptr ? *fetch.content : "";
        EXPECT_TRUE(fetch.collector.content == expected)
            << fetch.collector.content.size() << " bytes, not " << expected.size();
        // A delayed answer abandoned: the handle closes its connection, and the service notices.
        tessa_handle_free(fetch.handle);
    }
    EXPECT_TRUE(host.WaitForLog("Dropped the delayed answer for resource /a/missing-", kDelayed));
}

class DelayedAnswerTest : public TessadTest {};

// A missing resource is answered with error 2 after the service's delay, to every way of
// fetching at once: two blocking calls on threads of their own, handles on this one.
TEST_F(DelayedAnswerTest, NotFoundReachesEveryWay) {
    ASSERT_TRUE(host.StartServing());
    // The longest delay, the latency of a loaded machine, and more.
    constexpr int kTimeoutMs = 400000;
    Request missing{host.SocketPath(), "/a/missing", "", "", kTimeoutMs};
    auto descriptor =
        std::async(std::launch::async, [&] { return FetchBy(Way::kDescriptor, missing); });
    auto function =
        std::async(std::launch::async, [&] { return FetchBy(Way::kFunction, missing); });
    Fetched handle = FetchBy(Way::kHandle, missing);
    for (const Fetched& fetched : {descriptor.get(), function.get(), handle}) {
        EXPECT_EQ(fetched.result.status, TESSA_NOT_FOUND) << fetched.result.message;
        EXPECT_EQ(fetched.result.error_code, 2);
        EXPECT_NE(std::string(fetched.result.message).find("not found"), std::string::npos)
            << fetched.result.message;
        EXPECT_EQ(fetched.content, "");
    }
}

}  // namespace
}  // namespace Tessary::LibtessaTest
