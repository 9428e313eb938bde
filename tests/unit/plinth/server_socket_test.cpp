#include "platform/plinth/serverSocket.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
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

// A listening socket made here, so that the test knows its inode, then handed over.
struct OwnSocket {
    explicit OwnSocket(const std::string& path) {
        int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        struct stat status {};
        if (descriptor < 0 ||
            ::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(descriptor, 16) != 0 || ::fstat(descriptor, &status) != 0) {
            throw std::runtime_error(std::string("listening socket: ") + std::strerror(errno));
        }
        held.Reset(::dup(descriptor));
        GetSystemFactory().AdoptLocalServerSocket(descriptor, path, server);
        inode = status.st_ino;
    }
    Ref<ServerSocket> server;
    uint64_t inode = 0;
    // Keeps the socket open past Close: epoll forgets a watch by itself only when the file goes.
    UniqueFd held;
};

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

// The events of every epoll entry in this process that watches the file with this inode.
std::vector<uint32_t> EpollEventsWatching(uint64_t inode) {
    std::vector<uint32_t> found;
    std::ostringstream key;
    key << "ino:" << std::hex << inode << " ";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) != "anon_inode:[eventpoll]")
            continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        for (std::string line; std::getline(info, line);) {
            size_t events = line.find("events:");
            if (line.rfind("tfd:", 0) == 0 && line.find(key.str()) != std::string::npos &&
                events != std::string::npos) {
                found.push_back(
                    static_cast<uint32_t>(std::stoul(line.substr(events + 7), nullptr, 16)));
            }
        }
    }
    return found;
}

TEST_F(ServerSocketTest, EveryWorkerWatchesTheSocketAsAnExclusiveWaiterUntilItCloses) {
    if (!std::filesystem::exists("/proc/self/fdinfo"))
        GTEST_SKIP() << "no /proc/self/fdinfo: the epoll registrations cannot be read";
    OwnSocket own(dir.Entry("exclusive.sock"));
    server = own.server;
    AcceptOnEveryWorker(*server, [](ServerSocket*, const Exception*, Stream*) {});

    std::vector<uint32_t> entries = EpollEventsWatching(own.inode);
    EXPECT_EQ(entries.size(), static_cast<size_t>(GetThreadPool().GetThreadCount()))
        << "each worker's own loop watches the socket once";
    for (uint32_t events : entries) {
        EXPECT_NE(events & EPOLLEXCLUSIVE, 0u) << std::hex << events;
        EXPECT_NE(events & EPOLLIN, 0u) << std::hex << events;
    }
    server->Close();
    EXPECT_TRUE(EpollEventsWatching(own.inode).empty()) << "a closed socket is still watched";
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
    auto accepted = std::make_shared<std::atomic<int>>(0);
    auto all = std::make_shared<std::promise<void>>();
    auto allAccepted = all->get_future();
    AcceptOnEveryWorker(
        *server, [accepted, all, workers](ServerSocket*, const Exception* error, Stream* stream) {
            if (error == nullptr && stream != nullptr && accepted->fetch_add(1) + 1 == workers)
                all->set_value();
        });
    std::vector<UniqueFd> clients;
    for (int i = 0; i < workers; ++i)
        clients.push_back(ConnectTo(server->GetPath()));
    Await(allAccepted);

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
