#include "platform/plinth/serverSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <mutex>

#include "platform/plinth/ioService.h"
#include "platform/plinth/streamImpl.h"
#include "platform/plinth/systemFactory.h"

namespace asio = boost::asio;
using boost::asio::local::stream_protocol;

namespace Plinth::System {
namespace {

constexpr mode_t kSocketMode = 0660;
constexpr mode_t kOwnerOnlySocketMode = 0600;

class ServerSocketImpl final : public ServerSocket {
  public:
    ServerSocketImpl(const std::string& path, mode_t mode)
        : path(path), acceptor(Internal::IoContext()) {
        boost::system::error_code error;
        acceptor.open(stream_protocol(), error);
        // Linux gives the socket file the mode of the socket itself (less the umask) at bind,
        // so the file never exists with more access than it will have.
        if (!error && ::fchmod(acceptor.native_handle(), mode) != 0)
            error.assign(errno, boost::system::system_category());
        if (!error)
            acceptor.bind(stream_protocol::endpoint(path), error);
        if (error)
            throw SystemException(error.value(), "Failed to create socket " + path);
        if (::chmod(path.c_str(), mode) != 0) {
            throw SystemException(errno, "Failed to set the mode of socket " + path);
        }
        acceptor.listen(asio::socket_base::max_listen_connections, error);
        if (!error)
            acceptor.native_non_blocking(true, error);
        if (error)
            throw SystemException(error.value(), "Failed to listen on socket " + path);
    }

    ServerSocketImpl(int descriptor, const std::string& path)
        : path(path), acceptor(Internal::IoContext()) {
        boost::system::error_code error;
        acceptor.assign(stream_protocol(), descriptor, error);
        if (!error)
            acceptor.native_non_blocking(true, error);
        if (error)
            throw SystemException(error.value(), "Failed to take over socket " + path);
    }

    void AsyncAccept(AcceptCallback callback) override {
        std::lock_guard<std::mutex> guard(lock);
        if (closed) {
            return Post(std::move(callback),
                        [](ServerSocketImpl* self, const AcceptCallback& done) {
                            self->ReportCanceled(done);
                        });
        }
        // A connection that is already waiting is taken at once; its completion still goes
        // through the pool's queue, so that an idle worker can pick it up.
        int descriptor = -1;
        if (int error = TryAccept(descriptor); error != EAGAIN) {
            return Post(std::move(callback),
                        [descriptor, error](ServerSocketImpl* self, const AcceptCallback& done) {
                            self->Report(done, descriptor, error);
                        });
        }
        WaitForConnection(std::move(callback));
    }

    void Close() override {
        std::lock_guard<std::mutex> guard(lock);
        closed = true;
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }

    const std::string& GetPath() const override { return path; }

  private:
    template <typename Completion>
    void Post(AcceptCallback callback, Completion completion) {
        Ref<ServerSocketImpl> self(this);
        asio::post(Internal::IoContext(), [self, callback = std::move(callback), completion] {
            completion(self.Get(), callback);
        });
    }

    // Returns 0 with a new non-blocking descriptor, EAGAIN when no connection waits, or the
    // error. Lock held.
    int TryAccept(int& descriptor) {
        for (;;) {
            descriptor =
                ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (descriptor >= 0)
                return 0;
            // A connection that went away before it was taken is not this socket's failure.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return errno == EWOULDBLOCK ? EAGAIN : errno;
        }
    }

    // Lock held.
    void WaitForConnection(AcceptCallback callback) {
        Ref<ServerSocketImpl> self(this);
        acceptor.async_wait(
            stream_protocol::acceptor::wait_read,
            [self, callback = std::move(callback)](const boost::system::error_code& waited) {
                self->OnReadable(callback, waited);
            });
    }

    void OnReadable(const AcceptCallback& callback, const boost::system::error_code& waited) {
        int descriptor = -1;
        int error = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (closed || waited == asio::error::operation_aborted) {
                return ReportCanceled(callback);
            }
            error = waited ? waited.value() : TryAccept(descriptor);
            if (error == EAGAIN)
                return WaitForConnection(callback);
        }
        Report(callback, descriptor, error);
    }

    void ReportCanceled(const AcceptCallback& callback) {
        CanceledException canceled;
        callback(this, &canceled, nullptr);
    }

    void Report(const AcceptCallback& callback, int descriptor, int error) {
        if (error != 0) {
            SystemException failure(error, "Accept failed on " + path);
            return callback(this, &failure, nullptr);
        }
        Ref<Stream> stream(new Internal::StreamImpl(descriptor));
        callback(this, nullptr, stream.Get());
    }

    std::string path;
    std::mutex lock;
    bool closed = false;
    stream_protocol::acceptor acceptor;
};

}  // namespace

void SystemFactory::CreateLocalServerSocket(const std::string& path, int flags,
                                            Ref<ServerSocket>& serverSocket) {
    mode_t mode = (flags & kSocketOwnerOnly) != 0 ? kOwnerOnlySocketMode : kSocketMode;
    serverSocket = Ref<ServerSocket>(new ServerSocketImpl(path, mode));
}

void SystemFactory::AdoptLocalServerSocket(int descriptor, const std::string& path,
                                           Ref<ServerSocket>& serverSocket) {
    serverSocket = Ref<ServerSocket>(new ServerSocketImpl(descriptor, path));
}

}  // namespace Plinth::System
