// Finding a resource in the repository when the system cannot look, and when something that is
// not a file stands in a file's place. A resource that exists is never answered "not found"
// because the service ran out of descriptors: the connection is closed unanswered, the log says
// why, and the request counts as dropped. Nothing in the repository can hold a worker.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tests/integration/tessadFixture.h"

namespace Tessary::IntegrationTest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kContent[] = "content of a resource";

// The numbers of the descriptors a process has open, from /proc/<pid>/fd.
std::set<int> OpenDescriptorNumbers(pid_t pid) {
    std::set<int> numbers;
    std::error_code error;
    for (const fs::directory_entry& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        numbers.insert(std::stoi(entry.path().filename().string()));
    }
    return numbers;
}

// Lowers a process's open-files limit so that exactly `left` descriptor numbers below it are
// free, and puts it back when it goes. To the service this is a shortage that its own count of
// connections and kept descriptors cannot see coming, like the system's table running full:
// the idle connections it lets go under pressure cannot make one. Threads: the test's.
class DescriptorsCut {
  public:
    DescriptorsCut(pid_t pid, const std::set<int>& open, int left) : pid(pid) {
        if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &saved) != 0)
            throw std::system_error(errno, std::generic_category(), "prlimit");
        rlimit lowered = saved;
        lowered.rlim_cur = LimitLeaving(open, left);
        if (::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "prlimit");
    }
    ~DescriptorsCut() { ::prlimit(pid, RLIMIT_NOFILE, &saved, nullptr); }
    DescriptorsCut(const DescriptorsCut&) = delete;
    DescriptorsCut& operator=(const DescriptorsCut&) = delete;

  private:
    // The lowest limit below which exactly `left` descriptor numbers are free.
    static rlim_t LimitLeaving(const std::set<int>& open, int left) {
        int limit = 0;
        for (int free = 0; free < left || open.contains(limit); ++limit)
            free += open.contains(limit) ? 0 : 1;
        return static_cast<rlim_t>(limit);
    }

    pid_t pid;
    rlimit saved{};
};

// A counter of the status document; -1 when the document does not hold it.
int64_t Counter(const json& document, const std::string& pointer) {
    json::json_pointer where(pointer);
    return document.is_object() && document.contains(where) ? document.at(where).get<int64_t>()
                                                            : -1;
}

// Whether one line of the log holds all of the texts.
bool LogHasLineWith(const std::string& log, const std::vector<std::string>& texts) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        bool all = true;
        for (const std::string& text : texts)
            all = all && line.find(text) != std::string::npos;
        if (all)
            return true;
    }
    return false;
}

std::string LinesWith(const std::string& log, const std::string& text) {
    std::istringstream lines(log);
    std::string found;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(text) != std::string::npos)
            found += line + "\n";
    }
    return found;
}

struct ShortageCase {
    const char* name;
    bool cached;  // else the resource was never served and is looked for in the datastore
    // Descriptors the service has left once it has accepted the request's connection: each
    // number runs out at another step of the lookup.
    int left;
};

void PrintTo(const ShortageCase& shortage, std::ostream* os) {
    *os << shortage.name;
}

class DescriptorShortageTest : public TessadTest, public testing::WithParamInterface<ShortageCase> {
  protected:
    void SetUp() override {
#ifdef TESSAD_SANITIZE_ADDRESS
        // UBSan checks an object's type through a pipe; with the service's descriptor table full,
        // as this test makes it, the check cannot be made and reports a false "invalid vptr".
        GTEST_SKIP() << "the undefined-behaviour checker needs free descriptors";
#endif
        host.AddFile("a/cached", kContent);
        host.AddFile("a/uncached", kContent);
        ASSERT_TRUE(host.StartServing());
        FetchReply first = host.Fetch("/a/cached");
        ASSERT_EQ(first.content, kContent);
        ASSERT_TRUE(host.WaitForLog("Committed "));
        ASSERT_NO_FATAL_FAILURE(WaitForConnections(0));
        ASSERT_NO_FATAL_FAILURE(LetGoOfKeptDescriptors());
    }

    // The first request's connection may still be closing: counted then, it would make the
    // service look one descriptor fuller than it stays.
    void WaitForConnections(int64_t open) {
        ASSERT_TRUE(WaitUntil([&] { return Counter(Statistics(), "/open_connections") == open; },
                              std::to_string(open) + " connections are open"));
    }

    // Descriptors kept for reuse since the first request would spare the request some of its
    // opens, so that each case would run short at another step than its own. An accept that
    // finds no descriptor free makes the service let go of them, as it does whenever it runs
    // short; the connection is taken after the pause, once the limit is back.
    void LetGoOfKeptDescriptors() {
        size_t acceptFailures = host.CountInLog("Accept failure");
        Client::UnixStream connection;
        {
            DescriptorsCut none(host.Service().Pid(), SettledDescriptors(), 0);
            connection = host.Connect();
            ASSERT_TRUE(host.WaitForLog("Accept failure", acceptFailures + 1));
        }
        ASSERT_NO_FATAL_FAILURE(WaitForConnections(1));
        connection = Client::UnixStream();
        ASSERT_NO_FATAL_FAILURE(WaitForConnections(0));
    }

    // The service's descriptors once nothing opens or closes any more: a status connection may
    // still be closing as the status document arrives.
    std::set<int> SettledDescriptors() {
        std::set<int> before = OpenDescriptorNumbers(host.Service().Pid());
        std::set<int> now;
        EXPECT_TRUE(WaitUntil(
            [&] {
                std::this_thread::sleep_for(100ms);
                now = OpenDescriptorNumbers(host.Service().Pid());
                return std::exchange(before, now) == now;
            },
            "the service's descriptors settle"));
        return now;
    }

    json Statistics() const {
        TessadHost::ToolResult result = host.RunTessactl({"status", "--json"});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return json::parse(result.output, nullptr, false);
    }
};

TEST_P(DescriptorShortageTest, AnExistingResourceIsDroppedWithTheReasonNeverNotFound) {
    const ShortageCase& shortage = GetParam();
    const std::string path = shortage.cached ? "/a/cached" : "/a/uncached";
    size_t failuresBefore = host.CountInLog("Too many open files");
    {
        // The request's own connection takes one more.
        DescriptorsCut cut(host.Service().Pid(), SettledDescriptors(), shortage.left + 1);
        Client::UnixStream request = host.Connect();
        ASSERT_EQ(request.SendAll(FetchRequestMap(path).Encoded(), 1000).status,
                  Client::IoStatus::Ok);
        RawReply reply = ReadUntilClosed(request, 10s);
        EXPECT_TRUE(reply.closed) << "a not-found answer waits in the delay scheduler";
        EXPECT_EQ(Hex(reply.bytes), "") << "nothing is answered";
    }
    ASSERT_TRUE(host.WaitForLog("Too many open files", failuresBefore + 1));
    // The repository's directory or file, or the cache's copy: whichever the case ran short at.
    EXPECT_TRUE(
        LogHasLineWith(host.Log(), {host.RepositoryDir().string(), "Too many open files"}) ||
        LogHasLineWith(host.Log(), {host.CacheDir().string(), "Too many open files"}))
        << "the log names what could not be looked up, and why:\n"
        << LinesWith(host.Log(), "Too many open files");

    json statistics;
    EXPECT_TRUE(WaitUntil(
        [&] {
            statistics = Statistics();
            return Counter(statistics, "/requests/dropped") == 1;
        },
        "the request counts as dropped"))
        << statistics.dump(2);
    EXPECT_EQ(Counter(statistics, "/requests/not_found"), 0) << statistics.dump(2);
    FetchReply later = host.Fetch(path);
    EXPECT_EQ(later.result.outcome, Client::FetchOutcome::Success) << later.result.detail;
    EXPECT_EQ(later.content, kContent);
}

INSTANTIATE_TEST_SUITE_P(Paths, DescriptorShortageTest,
                         testing::Values(ShortageCase{"CachedNoneLeft", true, 0},
                                         ShortageCase{"CachedOneLeft", true, 1},
                                         ShortageCase{"DatastoreNoneLeft", false, 0},
                                         ShortageCase{"DatastoreOneLeft", false, 1}),
                         [](const testing::TestParamInfo<ShortageCase>& info) {
                             return info.param.name;
                         });

// Without the cache, every request opens the repository file itself.
class FifoInPlaceTest : public TessadTest {
  protected:
    void SetUp() override {
        host.Tessactl({"store", "set-cache-size", "0"});
        host.AddFile("a/x", kContent);
        ASSERT_EQ(::mkfifo((host.RepositoryDir() / "a/fifo").c_str(), 0644), 0);
        ASSERT_TRUE(host.StartServing());
    }

    // Sends a request and leaves: the service handles it all the same.
    void SendAndLeave(const std::string& path) const {
        Client::UnixStream stream = host.Connect();
        EXPECT_EQ(stream.SendAll(FetchRequestMap(path).Encoded(), 1000).status,
                  Client::IoStatus::Ok);
    }
};

TEST_F(FifoInPlaceTest, AFifoFoundOrSwappedInForAFileHoldsNoWorker) {
    SendAndLeave("/a/fifo");
    ASSERT_TRUE(host.WaitForLog("Path " + (host.RepositoryDir() / "a/fifo").string() +
                                " is not a regular file"));

    // A FIFO and the file take turns under the name while requests for it come in, so that
    // some find the file when they examine the name and the FIFO when they open it.
    const fs::path name = host.RepositoryDir() / "a/x";
    const fs::path fifo = host.RepositoryDir() / "a/.fifo";
    const fs::path file = host.RepositoryDir() / "a/.file";
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load()) {
            ::mkfifo(fifo.c_str(), 0644);
            fs::rename(fifo, name);
            std::ofstream(file, std::ios::binary) << kContent;
            fs::rename(file, name);
        }
    });
    constexpr int kRequestsPerClient = 1500;
    std::vector<std::thread> clients;
    for (int client = 0; client < 2; ++client) {
        clients.emplace_back([&] {
            for (int i = 0; i < kRequestsPerClient; ++i)
                SendAndLeave("/a/x");
        });
    }
    for (std::thread& client : clients)
        client.join();
    stop.store(true);
    swapper.join();

    FetchReply later = host.Fetch("/a/x", "", "", 10s);
    EXPECT_EQ(later.result.outcome, Client::FetchOutcome::Success) << later.result.detail;
    EXPECT_EQ(later.content, kContent);
    host.Service().Signal(SIGTERM);
    EXPECT_TRUE(host.Service().WaitForExit(10s).has_value()) << "SIGTERM stops the service";
}

}  // namespace
}  // namespace Tessary::IntegrationTest
