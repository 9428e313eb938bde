#include "platform/plinth/serverSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <memory>
#include <vector>

#include "platform/plinth/ioService.h"
#include "platform/plinth/log.h"
#include "platform/plinth/streamImpl.h"
#include "platform/plinth/systemFactory.h"
#include "platform/plinth/threadPool.h"
#include "platform/util/uniqueDescriptor.h"

namespace asio = boost::asio;

namespace Plinth::System {
namespace {

constexpr mode_t kSocketMode = 0660;
constexpr mode_t kOwnerOnlySocketMode = 0600;

// Each worker loop accepts on its own duplicate of the listening descriptor, registered with its
// own reactor, so that a connection is accepted, served and closed by one loop. A loop looks for
// a connection at once and waits for the socket only while its accept finds none; a wait on a
// socket that is already readable completes at once, so no connection is missed between the
// look and the wait. Every waiting loop is woken by a new connection: the ones that find it taken
// wait again.
//
// Threads: AsyncAccept, Close and GetPath from any thread; each loop's share is touched only on
// its own loop.
class ServerSocketImpl final : public ServerSocket {
  public:
    ServerSocketImpl(const std::string& path, mode_t mode) : path(path) {
        listening =
            UniqueDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!listening)
            throw SystemException(errno, "Failed to create socket " + path);
        // Linux gives the socket file the mode of the socket itself (less the umask) at bind,
        // so the file never exists with more access than it will have.
        if (::fchmod(listening.Get(), mode) != 0)
            throw SystemException(errno, "Failed to create socket " + path);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path)
            throw SystemException(ENAMETOOLONG, "Failed to create socket " + path);
        path.copy(address.sun_path, path.size());
        if (::bind(listening.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
            0) {
            throw SystemException(errno, "Failed to create socket " + path);
        }
        if (::chmod(path.c_str(), mode) != 0) {
            throw SystemException(errno, "Failed to set the mode of socket " + path);
        }
        if (::listen(listening.Get(), SOMAXCONN) != 0)
            throw SystemException(errno, "Failed to listen on socket " + path);
        CreateLoopAcceptors();
    }

    ServerSocketImpl(int descriptor, const std::string& path) : path(path) {
        listening = UniqueDescriptor(descriptor);
        int flags = ::fcntl(descriptor, F_GETFL);
        if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0)
            throw SystemException(errno, "Failed to take over socket " + path);
        CreateLoopAcceptors();
    }

    void AsyncAccept(AcceptCallback callback) override {
        int index = Internal::CurrentLoopIndex();
        // The accept belongs to a loop: from elsewhere, the next one in turn takes it.
        int target = index >= 0 ? index : Internal::NextLoopIndex();
        Ref<ServerSocketImpl> self(this);
        auto accept = [self, target, callback = std::move(callback)]() mutable {
            self->Loop(target).pending = std::move(callback);
            self->Look(target);
        };
        // Reported from the loop's queue when a connection is waiting already: the caller asks
        // for its next accept from within the report of the last, which must not nest.
        asio::post(Internal::LoopContext(target), std::move(accept));
    }

    void Close() override {
        closed.store(true);
        // Each loop closes its own duplicate, which ends its wait with a cancellation.
        Ref<ServerSocketImpl> self(this);
        for (size_t i = 0; i < loops.size(); ++i) {
            asio::post(Internal::LoopContext(static_cast<int>(i)), [self, i] {
                boost::system::error_code ignored;
                self->loops[i]->watcher.close(ignored);
                self->Look(static_cast<int>(i));
            });
        }
        listening = UniqueDescriptor();
    }

    const std::string& GetPath() const override { return path; }

  private:
    // One loop's share of the socket: its own duplicate of the listening descriptor, so that
    // its own reactor watches it.
    struct LoopAcceptor {
        explicit LoopAcceptor(asio::io_context& context) : watcher(context) {}
        asio::posix::stream_descriptor watcher;
        AcceptCallback pending;  // the accept the caller waits for
        bool waiting = false;    // a wait is queued with the reactor
    };

    LoopAcceptor& Loop(int index) { return *loops[static_cast<size_t>(index)]; }

    void CreateLoopAcceptors() {
        int count = GetThreadPool().GetThreadCount();
        for (int i = 0; i < count; ++i) {
            loops.push_back(std::make_unique<LoopAcceptor>(Internal::LoopContext(i)));
            UniqueDescriptor duplicate(::fcntl(listening.Get(), F_DUPFD_CLOEXEC, 0));
            if (!duplicate)
                throw SystemException(errno, "Failed to watch socket " + path);
            loops.back()->watcher.assign(duplicate.Release());
        }
    }

    // Returns 0 with a new non-blocking descriptor, EAGAIN when no connection waits, or the
    // error.
    static int TryAccept(LoopAcceptor& loop, int& descriptor) {
        int socket = loop.watcher.native_handle();
        for (;;) {
            descriptor = ::accept4(socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (descriptor >= 0)
                return 0;
            int error = errno;
            // A connection that went away before it was taken is not this socket's failure.
            if (error == EINTR || error == ECONNABORTED)
                continue;
            // The kernel finds the new descriptor before it looks for a connection, so a full
            // table fails every accept, also when no connection waits (or another loop took
            // the one that woke this). Only a connection left waiting makes it a failure.
            if ((error == EMFILE || error == ENFILE) && !ConnectionWaits(socket))
                return EAGAIN;
            return error == EWOULDBLOCK ? EAGAIN : error;
        }
    }

    static bool ConnectionWaits(int socket) {
        pollfd state{socket, POLLIN, 0};
        // Should the socket itself fail, the accept's error is reported.
        return ::poll(&state, 1, 0) != 0;
    }

    // Serves the loop's pending accept, if it has one: with a waiting connection, the failure,
    // or else a wait for the next connection. On the loop.
    void Look(int index) {
        LoopAcceptor& loop = Loop(index);
        if (!loop.pending || loop.waiting)
            return;
        int descriptor = -1;
        int error =
            closed.load() || !loop.watcher.is_open() ? ECANCELED : TryAccept(loop, descriptor);
        if (error == EAGAIN)
            return Wait(index);
        AcceptCallback done = std::move(loop.pending);
        loop.pending = nullptr;
        Report(done, descriptor, error);
    }

    void Wait(int index) {
        LoopAcceptor& loop = Loop(index);
        loop.waiting = true;
        Ref<ServerSocketImpl> self(this);
        loop.watcher.async_wait(asio::posix::stream_descriptor::wait_read,
                                [self, index](const boost::system::error_code& waited) {
                                    self->OnWaited(index, waited);
                                });
    }

    void OnWaited(int index, const boost::system::error_code& waited) {
        LoopAcceptor& loop = Loop(index);
        loop.waiting = false;
        if (waited && waited != asio::error::operation_aborted && loop.pending) {
            AcceptCallback done = std::move(loop.pending);
            loop.pending = nullptr;
            return Report(done, -1, waited.value());
        }
        Look(index);
    }

    void Report(const AcceptCallback& callback, int descriptor, int error) {
        if (error == ECANCELED) {
            CanceledException canceled;
            return callback(this, &canceled, nullptr);
        }
        if (error != 0) {
            SystemException failure(error, "Accept failed on " + path);
            return callback(this, &failure, nullptr);
        }
        Ref<Stream> stream(new Internal::StreamImpl(descriptor));
        callback(this, nullptr, stream.Get());
    }

    std::string path;
    std::atomic<bool> closed{false};
    UniqueDescriptor listening;
    std::vector<std::unique_ptr<LoopAcceptor>> loops;  // by loop index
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
