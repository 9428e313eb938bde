#include "platform/plinth/serverSocket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <string>

#include "platform/plinth/systemFactory.h"
#include "tests/unit/plinth/testSupport.h"

namespace {

using Plinth::CanceledException;
using Plinth::Exception;
using Plinth::Ref;
using Plinth::SystemException;
using Plinth::System::GetSystemFactory;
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
