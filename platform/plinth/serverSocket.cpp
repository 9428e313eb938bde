#include "platform/plinth/serverSocket.h"

#include <sys/stat.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <mutex>

#include "platform/plinth/ioService.h"
#include "platform/plinth/streamImpl.h"
#include "platform/plinth/systemFactory.h"

namespace asio = boost::asio;
using boost::asio::local::stream_protocol;

namespace Plinth::System {
namespace {

constexpr mode_t kSocketMode = 0660;

class ServerSocketImpl final : public ServerSocket {
  public:
    explicit ServerSocketImpl(const std::string& path)
        : path(path), acceptor(Internal::IoContext()) {
        boost::system::error_code error;
        acceptor.open(stream_protocol(), error);
        if (!error)
            acceptor.bind(stream_protocol::endpoint(path), error);
        if (error)
            throw SystemException(error.value(), "Failed to create socket " + path);
        if (::chmod(path.c_str(), kSocketMode) != 0) {
            throw SystemException(errno, "Failed to set the mode of socket " + path);
        }
        acceptor.listen(asio::socket_base::max_listen_connections, error);
        if (error)
            throw SystemException(error.value(), "Failed to listen on socket " + path);
    }

    void AsyncAccept(AcceptCallback callback) override {
        Ref<ServerSocketImpl> self(this);
        std::lock_guard<std::mutex> guard(lock);
        if (closed) {
            asio::post(Internal::IoContext(), [self, callback = std::move(callback)] {
                CanceledException canceled;
                callback(self.Get(), &canceled, nullptr);
            });
            return;
        }
        acceptor.async_accept(Internal::IoContext(), [self, callback = std::move(callback)](
                                                         const boost::system::error_code& error,
                                                         stream_protocol::socket socket) {
            self->Complete(callback, error, std::move(socket));
        });
    }

    void Close() override {
        std::lock_guard<std::mutex> guard(lock);
        closed = true;
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }

    const std::string& GetPath() const override { return path; }

  private:
    void Complete(const AcceptCallback& callback, const boost::system::error_code& error,
                  stream_protocol::socket socket) {
        if (error == asio::error::operation_aborted) {
            CanceledException canceled;
            return callback(this, &canceled, nullptr);
        }
        if (error) {
            SystemException failure(error.value(), "Accept failed on " + path);
            return callback(this, &failure, nullptr);
        }
        Ref<Stream> stream(new Internal::StreamImpl(std::move(socket)));
        callback(this, nullptr, stream.Get());
    }

    std::string path;
    std::mutex lock;
    bool closed = false;
    stream_protocol::acceptor acceptor;
};

}  // namespace

void SystemFactory::CreateLocalServerSocket(const std::string& path, int,
                                            Ref<ServerSocket>& serverSocket) {
    serverSocket = Ref<ServerSocket>(new ServerSocketImpl(path));
}

}  // namespace Plinth::System
