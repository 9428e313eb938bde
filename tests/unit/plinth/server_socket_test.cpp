#include "platform/plinth/serverSocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/plinth/systemFactory.h"
#include "platform/plinth/threadPool.h"
#include "tests/unit/plinth/testSupport.h"

namespace {

using Plinth::CanceledException;
using Plinth::Exception;
using Plinth::Ref;
using Plinth::SystemException;
using Plinth::System::GetSystemFactory;
using Plinth::System::GetThreadPool;
using Plinth::System::ServerSocket;
using Plinth::System::Stream;
using Plinth::System::SystemFactory;
using namespace PlinthTest;

struct Accepted {
    Ref<Stream> stream;
    std::string error;
    bool canceled = false;
};

// Records the first completion of one accept and counts every call of its callback.
class PendingAccept {
  public:
    ServerSocket::AcceptCallback Callback() {
        return [state = state](ServerSocket*, const Exception* error, Stream* stream) {
            Accepted accepted{Ref<Stream>(stream), error != nullptr ? error->what() : "",
                              dynamic_cast<const CanceledException*>(error) != nullptr};
            if (state->calls.fetch_add(1) == 0)
                state->promise.set_value(accepted);
        };
    }
    Accepted Wait() { return Await(future); }
    int Calls() const { return state->calls.load(); }

  private:
    struct State {
        std::promise<Accepted> promise;
        std::atomic<int> calls{0};
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    std::future<Accepted> future = state->promise.get_future();
};

// Reads what the peer sends through the stream's own asynchronous read.
std::string ReadFromStream(Stream& stream, size_t length) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto future = done->get_future();
    auto buffer = std::make_shared<std::string>(length, '\0');
    stream.AsyncRead(buffer->data(), length,
                     [done, buffer](Stream*, const Exception* error, size_t count) {
                         done->set_value(error != nullptr ? std::string("error: ") + error->what()
                                                          : buffer->substr(0, count));
                     });
    return Await(future);
}

class ServerSocketTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (server)
            server->Close();
    }

    TempDir dir;
    Ref<ServerSocket> server;
};

TEST_F(ServerSocketTest, AcceptedStreamsCarryBothDirections) {
    GetSystemFactory().CreateLocalServerSocket(dir.Entry("accept.sock"), 0, server);
    EXPECT_EQ(server->GetPath(), dir.Entry("accept.sock"));

    // Two connections in turn: each accept is issued after the previous one completed.
    for (const std::string greeting : {"first", "second"}) {
        PendingAccept accept;
        server->AsyncAccept(accept.Callback());
        UniqueFd client = ConnectTo(server->GetPath());
        Accepted accepted = accept.Wait();
        ASSERT_TRUE(accepted.stream) << accepted.error;

        WriteAll(client.Get(), greeting);
        EXPECT_EQ(ReadFromStream(*accepted.stream, greeting.size()), greeting);

        auto written = std::make_shared<std::promise<std::string>>();
        auto writeDone = written->get_future();
        accepted.stream->AsyncWrite("reply", 5, [written](Stream*, const Exception* error) {
            written->set_value(error != nullptr ? error->what() : "");
        });
        EXPECT_EQ(Await(writeDone), "");
        EXPECT_EQ(ReadExactly(client.Get(), 5), "reply");
        accepted.stream->Close();
    }
}

TEST_F(ServerSocketTest, SocketFileHasTheModeItsFlagsAskForWhateverTheUmask) {
    struct Case {
        int flags;
        mode_t umask;
        mode_t expected;
    };
    const Case cases[] = {{0, 077, 0660},
                          {0, 0, 0660},
                          {SystemFactory::kSocketOwnerOnly, 0, 0600},
                          {SystemFactory::kSocketOwnerOnly, 077, 0600}};
    int number = 0;
    for (const Case& c : cases) {
        std::string path = dir.Entry("mode" + std::to_string(number++) + ".sock");
        mode_t previous = ::umask(c.umask);
        Ref<ServerSocket> socket;
        GetSystemFactory().CreateLocalServerSocket(path, c.flags, socket);
        ::umask(previous);

        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, c.expected)
            << "flags " << c.flags << ", umask " << c.umask;
        socket->Close();
    }
}

TEST_F(ServerSocketTest, CloseCompletesThePendingAcceptWithCanceledExceptionOnce) {
    GetSystemFactory().CreateLocalServerSocket(dir.Entry("close.sock"), 0, server);
    PendingAccept pending;
    server->AsyncAccept(pending.Callback());
    server->Close();
    Accepted accepted = pending.Wait();
    EXPECT_TRUE(accepted.canceled) << accepted.error;
    EXPECT_FALSE(accepted.stream);

    // An accept issued after Close is refused the same way.
    PendingAccept afterClose;
    server->AsyncAccept(afterClose.Callback());
    EXPECT_TRUE(afterClose.Wait().canceled);
    EXPECT_EQ(pending.Calls(), 1);
    EXPECT_EQ(afterClose.Calls(), 1);
}

// Issues one accept on every worker and returns once all of them are issued.
void AcceptOnEveryWorker(ServerSocket& server, const ServerSocket::AcceptCallback& callback) {
    auto issued = std::make_shared<std::atomic<int>>(0);
    auto all = std::make_shared<std::promise<void>>();
    int workers = GetThreadPool().GetThreadCount();
    GetThreadPool().QueueOnEachWorker([&server, callback, issued, all, workers] {
        server.AsyncAccept(callback);
        if (issued->fetch_add(1) + 1 == workers)
            all->set_value();
    });
    auto allIssued = all->get_future();
    Await(allIssued);
}

// Both ends of connections that a test keeps open. A stream let go closes its descriptor
// later, on its worker: during a descriptor shortage, that would free one.
struct OpenConnections {
    std::vector<UniqueFd> clients;
    std::mutex lock;
    std::vector<Ref<Stream>> served;
};

// Every worker accepts one connection: connects as many clients, all kept open.
std::shared_ptr<OpenConnections> AcceptEachWorkerOnce(ServerSocket& server) {
    int workers = GetThreadPool().GetThreadCount();
    auto open = std::make_shared<OpenConnections>();
    auto all = std::make_shared<std::promise<void>>();
    auto allAccepted = all->get_future();
    AcceptOnEveryWorker(
        server, [open, all, workers](ServerSocket*, const Exception* error, Stream* stream) {
            if (error != nullptr || stream == nullptr)
                return;
            std::lock_guard<std::mutex> guard(open->lock);
            open->served.emplace_back(stream);
            if (static_cast<int>(open->served.size()) == workers)
                all->set_value();
        });
    for (int i = 0; i < workers; ++i)
        open->clients.push_back(ConnectTo(server.GetPath()));
    Await(allAccepted);
    return open;
}

// The undefined-behaviour checker looks at an object's type through a pipe; with the descriptor
// table full it cannot, and reports a false "invalid vptr" for the exception a failed accept
// carries.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kTypeChecksNeedDescriptors = true;
#else
constexpr bool kTypeChecksNeedDescriptors = false;
#endif

constexpr int64_t kPauseUs = 100000;

// Accepts the way the service does: after a failure for lack of descriptors, the worker asks
// again only after a pause. Counts the attempts that failed. Holds the socket: a retry that
// comes due after the measurement ends still asks the (closed) socket, which must exist.
class PausingAccepts : public std::enable_shared_from_this<PausingAccepts> {
  public:
    explicit PausingAccepts(Ref<ServerSocket> server) : server(std::move(server)) {}
    ServerSocket::AcceptCallback Callback() {
        return [self = shared_from_this()](ServerSocket*, const Exception* error, Stream* stream) {
            if (stream != nullptr) {
                std::lock_guard<std::mutex> guard(self->lock);
                self->accepted.push_back(Ref<Stream>(stream));
                self->changed.notify_all();
                return;
            }
            if (error == nullptr || dynamic_cast<const CanceledException*>(error) != nullptr)
                return;
            self->failures.fetch_add(1);
            Ref<Plinth::System::ScheduledItem> retry;
            GetThreadPool().Schedule([self] { self->server->AsyncAccept(self->Callback()); },
                                     kPauseUs, retry);
        };
    }
    bool WaitAccepted() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kEventBound, [this] { return !accepted.empty(); });
    }
    std::atomic<int> failures{0};

  private:
    Ref<ServerSocket> server;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Ref<Stream>> accepted;
};

// Takes every free descriptor below a lowered limit; gives them and the limit back at the end.
class DescriptorShortage {
  public:
    DescriptorShortage() {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = 256;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int held; (held = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            filler.emplace_back(held);
    }
    ~DescriptorShortage() {
        filler.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }

  private:
    rlimit saved{};
    std::vector<UniqueFd> filler;
};

double ProcessCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct PauseFigures {
    double cpuSeconds = 0;
    int failures = 0;
    bool acceptedAfterwards = false;
};

// A connection waits while every worker's accept fails for lack of descriptors; measures the
// process's CPU time and the failed attempts over a window of pauses, then gives descriptors
// back and sees the connection accepted.
PauseFigures MeasureShortagePause(const std::string& path) {
    constexpr auto kWindow = std::chrono::milliseconds(1000);
    Ref<ServerSocket> server;
    GetSystemFactory().CreateLocalServerSocket(path, 0, server);
    // Every worker has accepted before, as in a service that has been serving for a while.
    std::shared_ptr<OpenConnections> earlier = AcceptEachWorkerOnce(*server);
    auto accepts = std::make_shared<PausingAccepts>(server);
    UniqueFd client = ConnectTo(path);
    PauseFigures figures;
    {
        DescriptorShortage shortage;
        AcceptOnEveryWorker(*server, accepts->Callback());
        double before = ProcessCpuSeconds();
        std::this_thread::sleep_for(kWindow);
        figures.cpuSeconds = ProcessCpuSeconds() - before;
        figures.failures = accepts->failures.load();
    }
    figures.acceptedAfterwards = accepts->WaitAccepted();
    server->Close();
    return figures;
}

void ExpectPauseCostsNothing(const PauseFigures& figures) {
    std::printf("while short of descriptors for 1 s: %.3f s of CPU, %d failed accepts\n",
                figures.cpuSeconds, figures.failures);
    std::fflush(stdout);  // the child that hides /proc ends with _Exit
    int workers = GetThreadPool().GetThreadCount();
    // One try per worker per pause, give or take the window's edges; a worker that spins while
    // its caller pauses burns a whole core for the window.
    EXPECT_GE(figures.failures, workers);
    EXPECT_LE(figures.failures, workers * 14);
    EXPECT_LT(figures.cpuSeconds, 0.1);
    EXPECT_TRUE(figures.acceptedAfterwards) << "the waiting connection was never accepted";
}

TEST_F(ServerSocketTest, APauseAfterRunningOutOfDescriptorsCostsNoCpu) {
    if (kTypeChecksNeedDescriptors)
        GTEST_SKIP() << "the undefined-behaviour checker needs free descriptors";
    ExpectPauseCostsNothing(MeasureShortagePause(dir.Entry("short.sock")));
}

// A full descriptor table fails every accept, also when no connection waits: such a failure
// would make the caller pause, and the service let connections go, for nothing.
TEST_F(ServerSocketTest, WithNoDescriptorFreeAnAcceptFailsOnlyForAWaitingConnection) {
    GetSystemFactory().CreateLocalServerSocket(dir.Entry("full.sock"), 0, server);
    std::shared_ptr<OpenConnections> earlier = AcceptEachWorkerOnce(*server);
    auto accepts = std::make_shared<PausingAccepts>(server);
    {
        DescriptorShortage shortage;
        AcceptOnEveryWorker(*server, accepts->Callback());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(accepts->failures.load(), 0) << "accepts failed with no connection waiting";
    }
    UniqueFd client = ConnectTo(server->GetPath());
    EXPECT_TRUE(accepts->WaitAccepted()) << "the connection was never accepted";
}

// The same where the process cannot read its own entries in /proc (a restricted host): nothing
// in accepting may depend on them. Runs in a child process with /proc hidden in a private mount
// namespace.
TEST(ServerSocketWithoutProcTest, APauseAfterRunningOutOfDescriptorsCostsNoCpu) {
    if (kTypeChecksNeedDescriptors)
        GTEST_SKIP() << "the undefined-behaviour checker needs free descriptors";
    if (::geteuid() != 0)
        GTEST_SKIP() << "hiding /proc needs a private mount namespace, which needs root";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    EXPECT_EXIT(
        {
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
                std::fprintf(stderr, "SKIP: cannot hide /proc: %s\n", std::strerror(errno));
                std::_Exit(77);
            }
            ExpectPauseCostsNothing(MeasureShortagePause(dir.Entry("noproc.sock")));
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        [](int status) {
            return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 77);
        },
        "");
}

// Records on which thread each connection was accepted; the first accept holds its worker
// until a second connection has been accepted.
class HoldingAccepts {
  public:
    ServerSocket::AcceptCallback Callback() {
        return [state = state](ServerSocket*, const Exception* error, Stream* stream) {
            if (error != nullptr || stream == nullptr)
                return;
            std::unique_lock<std::mutex> guard(state->lock);
            state->threads.push_back(std::this_thread::get_id());
            state->changed.notify_all();
            if (state->threads.size() == 1) {
                state->changed.wait_for(guard, kEventBound,
                                        [&state] { return state->threads.size() >= 2; });
            }
        };
    }
    // The threads of the first accepted connections, once there are that many (or time ran out).
    std::vector<std::thread::id> WaitFor(size_t count) {
        std::unique_lock<std::mutex> guard(state->lock);
        state->changed.wait_for(guard, kEventBound,
                                [this, count] { return state->threads.size() >= count; });
        return state->threads;
    }

  private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::thread::id> threads;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};

TEST_F(ServerSocketTest, AWorkerBusyWithAConnectionLeavesTheNextToAnother) {
    GetSystemFactory().CreateLocalServerSocket(dir.Entry("busy.sock"), 0, server);
    HoldingAccepts accepts;
    AcceptOnEveryWorker(*server, accepts.Callback());

    UniqueFd first = ConnectTo(server->GetPath());
    ASSERT_EQ(accepts.WaitFor(1).size(), 1u);
    UniqueFd second = ConnectTo(server->GetPath());
    std::vector<std::thread::id> threads = accepts.WaitFor(2);
    ASSERT_EQ(threads.size(), 2u) << "the second connection waited for the busy worker";
    EXPECT_NE(threads[0], threads[1]);
}

// The kernel wakes one waiting worker per connection, whichever it picks; a worker that is not
// accepting at the moment must not keep the connection from the one that is.
TEST_F(ServerSocketTest, AnAcceptGetsItsConnectionWhicheverWorkerIsWoken) {
    GetSystemFactory().CreateLocalServerSocket(dir.Entry("woken.sock"), 0, server);
    int workers = GetThreadPool().GetThreadCount();
    std::shared_ptr<OpenConnections> earlier = AcceptEachWorkerOnce(*server);

    // Now every worker watches the socket and none accepts; one accept at a time, on each
    // worker in turn, must still get the connection that arrives after it found none waiting.
    for (int i = 0; i < 2 * workers; ++i) {
        PendingAccept accept;
        std::promise<void> looked;
        auto lookedOnce = looked.get_future();
        GetThreadPool().Queue([this, &accept, &looked] {
            server->AsyncAccept(accept.Callback());
            // Queued after the accept's first look for a connection, on the same worker.
            GetThreadPool().Queue([&looked] { looked.set_value(); });
        });
        Await(lookedOnce);
        UniqueFd client = ConnectTo(server->GetPath());
        Accepted next = accept.Wait();
        EXPECT_TRUE(next.stream) << "accept " << i << ": " << next.error;
    }
}

// Voluntary context switches of the workers' threads, summed: each one is a wake-up.
long WorkerWakeUps() {
    long total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || !name.starts_with("tessad-pool-"))
            continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:"))
                total += std::stol(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

// Every worker accepts, closes what it accepted and accepts again, until the socket closes.
// The callback holds the socket: it may still run after the test has let go of it.
ServerSocket::AcceptCallback CloseAndAcceptAgain(Ref<ServerSocket> server) {
    return [server](ServerSocket*, const Exception* error, Stream* stream) {
        if (error != nullptr || stream == nullptr)
            return;
        stream->Close();
        server->AsyncAccept(CloseAndAcceptAgain(server));
    };
}

// While every worker waits for a connection, each one wakes only the worker that takes it.
TEST_F(ServerSocketTest, AConnectionWakesOneWorker) {
    constexpr long kConnections = 200;
    GetSystemFactory().CreateLocalServerSocket(dir.Entry("wakes.sock"), 0, server);
    AcceptOnEveryWorker(*server, CloseAndAcceptAgain(server));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    long before = WorkerWakeUps();
    for (long i = 0; i < kConnections; ++i) {
        UniqueFd client = ConnectTo(server->GetPath());
        char byte;
        ASSERT_EQ(::read(client.Get(), &byte, 1), 0) << "connection " << i << " was not closed";
    }
    long wakeUps = WorkerWakeUps() - before;
    EXPECT_LT(wakeUps, kConnections * 3 / 2)
        << wakeUps << " worker wake-ups for " << kConnections << " connections";
}

// Clients one at a time leave the workers polling before they accept; clients that then come
// all at once are each accepted all the same.
TEST_F(ServerSocketTest, ABurstAfterClientsOneAtATimeIsAcceptedWhole) {
    constexpr int kOneAtATime = 20;
    constexpr int kBurst = 16;
    constexpr int kClosedWithinMs = 5000;
    GetSystemFactory().CreateLocalServerSocket(dir.Entry("burst.sock"), 0, server);
    AcceptOnEveryWorker(*server, CloseAndAcceptAgain(server));
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kOneAtATime; ++i) {
            UniqueFd client = ConnectTo(server->GetPath());
            char byte;
            ASSERT_EQ(::read(client.Get(), &byte, 1), 0) << "connection " << i << " was not closed";
        }
        std::vector<UniqueFd> burst;
        for (int i = 0; i < kBurst; ++i)
            burst.push_back(ConnectTo(server->GetPath()));
        for (int i = 0; i < kBurst; ++i) {
            pollfd closedByServer{burst[i].Get(), POLLIN, 0};
            ASSERT_EQ(::poll(&closedByServer, 1, kClosedWithinMs), 1)
                << "round " << round << ": connection " << i << " of the burst was not accepted";
        }
    }
}

TEST_F(ServerSocketTest, MissingDirectoryThrowsSystemExceptionWithItsErrno) {
    try {
        GetSystemFactory().CreateLocalServerSocket(dir.Entry("absent/server.sock"), 0, server);
        FAIL() << "a socket was created in a directory that does not exist";
    } catch (const SystemException& error) {
        EXPECT_EQ(error.GetErrorNumber(), ENOENT);
        EXPECT_NE(std::string(error.what()).find(dir.Entry("absent/server.sock")),
                  std::string::npos)
            << error.what();
    }
}

}  // namespace
