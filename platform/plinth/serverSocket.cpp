#include "platform/plinth/serverSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/plinth/exclusiveWake.h"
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
// own reactor, so that a connection is accepted, served and closed by one loop. The kernel wakes
// one waiting loop per connection (see MakeWakeExclusive).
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
        if (index < 0) {
            // The accept belongs to a loop: let the next one in turn take it.
            Ref<ServerSocketImpl> self(this);
            asio::post(Internal::LoopContext(Internal::NextLoopIndex()),
                       [self, callback = std::move(callback)]() mutable {
                           self->AsyncAccept(std::move(callback));
                       });
            return;
        }
        LoopAcceptor& loop = Loop(index);
        std::unique_lock<std::mutex> guard(loop.lock);
        int error = closed.load() ? ECANCELED : Prepare(index, loop);
        int descriptor = -1;
        if (error == 0) {
            loop.pending = std::move(callback);
            loop.accepting.store(true);
            error = Look(index, loop, descriptor);
            if (error == EAGAIN)
                return;
            callback = std::move(loop.pending);
            loop.accepting.store(false);
        }
        guard.unlock();
        // Reported from the loop's queue: the caller asks for its next accept from within the
        // report of the last, which must not nest.
        Ref<ServerSocketImpl> self(this);
        asio::post(Internal::LoopContext(index),
                   [self, descriptor, error, callback = std::move(callback)] {
                       self->Report(callback, descriptor, error);
                   });
    }

    void Close() override {
        closed.store(true);
        // Closing each loop's duplicate ends its queued wait, which reports the cancellation.
        for (auto& loop : loops) {
            std::lock_guard<std::mutex> guard(loop->lock);
            boost::system::error_code ignored;
            loop->watcher.close(ignored);
        }
        // No loop duplicates it any more: each saw the close, or had finished, under its lock.
        listening = UniqueDescriptor();
    }

    const std::string& GetPath() const override { return path; }

  private:
    // One loop's share of the socket: its own duplicate of the listening descriptor, so that
    // its own reactor watches it. Only its loop and Close touch it, under its lock, so that
    // loops never wait for each other.
    struct LoopAcceptor {
        explicit LoopAcceptor(asio::io_context& context) : watcher(context) {}
        std::mutex lock;
        asio::posix::stream_descriptor watcher;
        AcceptCallback pending;              // the accept the caller waits for
        bool waiting = false;                // a wait is queued with the reactor
        bool mustLook = true;                // a connection may wait that no look has found yet
        std::atomic<bool> accepting{false};  // whether an accept is pending, for other loops
    };

    LoopAcceptor& Loop(int index) { return *loops[static_cast<size_t>(index)]; }

    void CreateLoopAcceptors() {
        int count = GetThreadPool().GetThreadCount();
        for (int i = 0; i < count; ++i)
            loops.push_back(std::make_unique<LoopAcceptor>(Internal::LoopContext(i)));
    }

    // Gives the loop its duplicate on its first accept; returns 0 or the error. Loop's lock held.
    int Prepare(int index, LoopAcceptor& loop) {
        if (loop.watcher.is_open())
            return 0;
        int duplicate = ::fcntl(listening.Get(), F_DUPFD_CLOEXEC, 0);
        if (duplicate < 0)
            return errno;
        boost::system::error_code error;
        loop.watcher.assign(duplicate, error);
        if (error) {
            ::close(duplicate);
            return error.value();
        }
        if (!Internal::MakeWakeExclusive(duplicate))
            ReportSharedWakeOnce();
        // From now on a wait stays queued: see QueueWait.
        QueueWait(index, loop);
        return 0;
    }

    static void ReportSharedWakeOnce() {
        static std::atomic<bool> reported{false};
        if (reported.exchange(true))
            return;
        static Service::StaticLogger logger("ServerSocket");
        Service::LogInternal(*logger, Service::kLogInfo,
                             "Cannot register the listening socket for exclusive wake-ups; "
                             "every worker wakes for each connection");
    }

    // The reactor announces a connection only as it arrives, to one waiting loop. So every loop
    // that has its duplicate keeps a wait queued, even when it does not accept at the moment, and
    // a wait is queued before each attempt: one queued after an attempt that found nothing could
    // miss a connection that came in between. Loop's lock held.
    void QueueWait(int index, LoopAcceptor& loop) {
        if (loop.waiting)
            return;
        loop.waiting = true;
        Ref<ServerSocketImpl> self(this);
        loop.watcher.async_wait(asio::posix::stream_descriptor::wait_read,
                                [self, index](const boost::system::error_code& waited) {
                                    self->OnReadable(index, waited);
                                });
    }

    // Returns 0 with a new non-blocking descriptor, EAGAIN when no connection waits, or the
    // error. Loop's lock held.
    static int TryAccept(LoopAcceptor& loop, int& descriptor) {
        for (;;) {
            descriptor = ::accept4(loop.watcher.native_handle(), nullptr, nullptr,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (descriptor >= 0)
                return 0;
            // A connection that went away before it was taken is not this socket's failure.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return errno == EWOULDBLOCK ? EAGAIN : errno;
        }
    }

    // Looks for a waiting connection after queuing the wait for the next. A look that found
    // none, with the wait queued before it, makes another pointless until the reactor announces
    // a connection. Returns as TryAccept. Loop's lock held.
    int Look(int index, LoopAcceptor& loop, int& descriptor) {
        if (!loop.mustLook)
            return EAGAIN;
        QueueWait(index, loop);
        int error = TryAccept(loop, descriptor);
        loop.mustLook = error != EAGAIN;
        return error;
    }

    // A connection was announced: takes one for the loop's pending accept, if it has one;
    // otherwise the accept goes on waiting.
    void AcceptFor(int index) {
        LoopAcceptor& loop = Loop(index);
        std::unique_lock<std::mutex> guard(loop.lock);
        if (!loop.pending)
            return;
        int descriptor = -1;
        int error = ECANCELED;
        if (!closed.load()) {
            loop.mustLook = true;
            error = Look(index, loop, descriptor);
            if (error == EAGAIN)
                return;
        }
        Finish(guard, loop, descriptor, error);
    }

    // Completes the loop's pending accept. Loop's lock held; unlocks.
    void Finish(std::unique_lock<std::mutex>& guard, LoopAcceptor& loop, int descriptor,
                int error) {
        AcceptCallback done = std::move(loop.pending);
        loop.accepting.store(false);
        guard.unlock();
        Report(done, descriptor, error);
    }

    // The index of a loop with a pending accept, or -1.
    int LoopWithPendingAccept() const {
        for (size_t i = 0; i < loops.size(); ++i) {
            if (loops[i]->accepting.load())
                return static_cast<int>(i);
        }
        return -1;
    }

    void OnReadable(int index, const boost::system::error_code& waited) {
        LoopAcceptor& loop = Loop(index);
        {
            std::unique_lock<std::mutex> guard(loop.lock);
            loop.waiting = false;
            bool canceled = waited == asio::error::operation_aborted || closed.load();
            if (loop.pending && (canceled || waited)) {
                return Finish(guard, loop, -1, canceled ? ECANCELED : waited.value());
            }
            if (canceled)
                return;
            if (!loop.pending) {
                // Woken while not accepting itself (the caller pauses): the connection goes to a
                // loop that accepts rather than wait for the next connection's wake-up.
                QueueWait(index, loop);
                guard.unlock();
                return PassOn();
            }
        }
        AcceptFor(index);
    }

    void PassOn() {
        int other = LoopWithPendingAccept();
        if (other < 0)
            return;
        Ref<ServerSocketImpl> self(this);
        asio::post(Internal::LoopContext(other), [self, other] { self->AcceptFor(other); });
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
