#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "client/lib/client.h"
#include "tests/unit/client/clientTestSupport.h"
#include "tests/unit/datamap/testBytes.h"

namespace Tessary::Client {
namespace {

// A listening socket file in a directory of its own, removed with it.
class Listener {
  public:
    explicit Listener(int backlog = 4) {
        char pattern[] = "/tmp/tessa-client-XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        path = directory + "/sock";
        socket = UnixStream(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        EXPECT_EQ(
            ::bind(socket.Descriptor(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(socket.Descriptor(), backlog), 0);
    }
    ~Listener() {
        socket.Close();
        ::unlink(path.c_str());
        ::rmdir(directory.c_str());
    }

    UnixStream Accept() {
        return UnixStream(::accept4(socket.Descriptor(), nullptr, nullptr, SOCK_CLOEXEC));
    }

    std::string directory;
    std::string path;
    UnixStream socket;
};

// Serves one connection on its own thread: reads one length-prefixed request, then writes the
// given response and closes. With closeUnread it instead closes as soon as the request starts to
// arrive, leaving it unread.
class OneShotServer {
  public:
    explicit OneShotServer(std::string response, bool closeUnread = false)
        : thread([this, response = std::move(response), closeUnread] {
              UnixStream connection = listener.Accept();
              if (closeUnread) {
                  pollfd readable{connection.Descriptor(), POLLIN, 0};
                  ::poll(&readable, 1, 10000);
                  return;
              }
              request = ReadRequest(connection);
              connection.SendAll(response, 10000);
          }) {}
    ~OneShotServer() { Join(); }

    void Join() {
        if (thread.joinable()) {
            thread.join();
        }
    }

    Listener listener;
    std::string request;

  private:
    static std::string ReadRequest(UnixStream& connection) {
        std::string bytes(4, '\0');
        if (connection.ReadFull(bytes.data(), 4, 10000).status != IoStatus::Ok) {
            return {};
        }
        bytes.resize(4 + WordAt(bytes, 0));
        connection.ReadFull(bytes.data() + 4, bytes.size() - 4, 10000);
        return bytes;
    }

    std::thread thread;
};

const FetchRequest kRequest{"/vm-templates/ubuntu/disk-0001.vmdk", "^/vm-templates/", "secret"};

TEST(FetchTest, SendsTheRequestAndStreamsTheContent) {
    std::string content = PatternContent(10000);
    OneShotServer server(ResponseHeaderBytes(0, 10000) + content);
    CollectingHandler handler;
    FetchResult result = Fetch(server.listener.path, kRequest, handler);
    server.Join();
    EXPECT_EQ(result.outcome, FetchOutcome::Success) << result.detail;
    EXPECT_EQ(ToHex(server.request), ToHex(EncodeFetchRequest(kRequest)));
    EXPECT_EQ(result.contentBytes, 10000u);
    EXPECT_EQ(handler.content, content);
}

TEST(FetchTest, ServiceThatClosesWithoutAnsweringIsNotAnError) {
    OneShotServer server("");
    CollectingHandler handler;
    FetchResult result = Fetch(server.listener.path, kRequest, handler);
    EXPECT_EQ(result.outcome, FetchOutcome::ClosedWithoutResponse) << result.detail;
    EXPECT_EQ(handler.headers, 0);
}

// The service drops a request it will not read (a length above its buffer) by closing with the
// request unread, which resets the connection; that is still no response, not an I/O error.
TEST(FetchTest, ServiceThatClosesBeforeReadingIsClosedWithoutResponse) {
    OneShotServer server("", true);
    FetchRequest huge = kRequest;
    huge.grantRules.assign(1 << 20, 'a');
    CollectingHandler handler;
    FetchResult result = Fetch(server.listener.path, huge, handler);
    EXPECT_EQ(result.outcome, FetchOutcome::ClosedWithoutResponse) << result.detail;
}

TEST(FetchTest, MissingSocketFailsToConnect) {
    CollectingHandler handler;
    FetchResult result = Fetch("/nonexistent/tessad.sock", kRequest, handler);
    EXPECT_EQ(result.outcome, FetchOutcome::ConnectFailed);
    EXPECT_NE(result.detail.find("/nonexistent/tessad.sock"), std::string::npos) << result.detail;
}

// A listener that never accepts: once its queue (one connection with a backlog of 0) is full,
// connecting waits, and the wait is bounded by the time-out.
TEST(FetchTest, FullListenQueueTimesOut) {
    Listener listener(0);
    UnixStream queued;
    ASSERT_EQ(UnixStream::Connect(listener.path, 1000, queued).status, IoStatus::Ok);
    CollectingHandler handler;
    FetchResult result = Fetch(listener.path, kRequest, handler, FetchOptions{100});
    EXPECT_EQ(result.outcome, FetchOutcome::TimedOut) << result.detail;
}

}  // namespace
}  // namespace Tessary::Client
