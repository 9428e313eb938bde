#include "platform/plinth/serverSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>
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

// One loop watches the socket: only its reactor holds the socket, so a connection wakes one
// loop, not every loop. The other loops stand by with their accepts pending and are woken only
// when there is work for them:
// - a loop that finds a connection waiting when it looks (rather than when its wait wakes it)
//   takes one more, if there is one, and hands it to a loop standing by;
// - while the watching loop is busy (its wait is not queued), the loops standing by look for a
//   connection themselves every kLookEvery, so a loop busy for long never keeps connections
//   waiting; once nothing was accepted for a second while the watching loop waits, they stop
//   looking until the next connection is accepted (so a busy service is not woken for that
//   every time, and an idle one not at all).
// Every loop accepts on its own duplicate of the listening descriptor, closed on that loop, and
// a connection is accepted, served and closed by one loop. A wait on a socket that is already
// readable completes at once, so no connection is missed between a look and a wait.
//
// An accept that finds nothing is dear: the kernel makes a socket for it and throws it away,
// which costs about three polls of the listening socket. A look no wait prompted finds a
// connection under load, and nothing while clients come one at a time; so after such a look
// found nothing, the next one polls first. A look that will find nothing does not wait for the
// loop's next turn either: the loop goes straight to its wait.
//
// Threads: AsyncAccept, Close and GetPath from any thread; each loop's share is touched only on
// its own loop, except the atomics, which other loops read and claim.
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
        if (index >= 0 && WaitAtOnce(index, callback))
            return;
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
        for (size_t i = 0; i < loops.size(); ++i)
            asio::post(Internal::LoopContext(static_cast<int>(i)), [self, i] { self->CloseOn(i); });
        listening = UniqueDescriptor();
    }

    const std::string& GetPath() const override { return path; }

  private:
    static constexpr auto kLookEvery = std::chrono::milliseconds(10);
    static constexpr int kQuietLooksBeforeRest = 100;
    static constexpr int kNoLoop = -1;

    // One loop's share of the socket.
    struct LoopAcceptor {
        explicit LoopAcceptor(asio::io_context& context) : watcher(context), lookTimer(context) {}
        UniqueDescriptor own;                    // this loop's duplicate of the listening socket
        asio::posix::stream_descriptor watcher;  // holds `own` once this loop watches
        asio::steady_timer lookTimer;
        AcceptCallback pending;  // the accept the caller waits for
        int spare = -1;          // a connection accepted for this loop's next accept
        bool waiting = false;    // a wait is queued with the reactor
        bool looking = false;    // the look timer is armed
        uint64_t acceptedAtLastLook = 0;
        int quietLooks = 0;  // in a row, with nothing accepted while the watching loop waited
        // Set while the loop stands by: its pending accept is free for whoever clears this
        // first (the loop itself, or another handing it a connection).
        std::atomic<bool> standing{false};
        std::atomic<bool> dormant{false};  // standing by without looking
        bool foundNone = false;            // the last look no wait prompted found no connection
    };

    LoopAcceptor& Loop(int index) { return *loops[static_cast<size_t>(index)]; }

    void CreateLoopAcceptors() {
        int count = GetThreadPool().GetThreadCount();
        for (int i = 0; i < count; ++i) {
            loops.push_back(std::make_unique<LoopAcceptor>(Internal::LoopContext(i)));
            loops.back()->own = UniqueDescriptor(::fcntl(listening.Get(), F_DUPFD_CLOEXEC, 0));
            if (!loops.back()->own)
                throw SystemException(errno, "Failed to watch socket " + path);
        }
    }

    // Returns 0 with a new non-blocking descriptor, EAGAIN when no connection waits, or the
    // error.
    static int TryAccept(const LoopAcceptor& loop, int& descriptor) {
        int socket = loop.own.Get();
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

    // A look no wait prompted: it polls first where the last one found nothing.
    static int LookUnprompted(LoopAcceptor& loop, int& descriptor) {
        if (loop.foundNone && !ConnectionWaits(loop.own.Get()))
            return EAGAIN;
        int error = TryAccept(loop, descriptor);
        loop.foundNone = error == EAGAIN;
        return error;
    }

    static bool ConnectionWaits(int socket) {
        pollfd state{socket, POLLIN, 0};
        // Should the socket itself fail, the accept's error is reported.
        return ::poll(&state, 1, 0) != 0;
    }

    // Serves the loop's pending accept, if it has one: with a waiting connection, the failure,
    // or else a wait for the next connection (or standing by). On the loop, never while it
    // stands by. `woken`: the loop's wait for the socket just completed.
    void Look(int index, bool woken = false) {
        LoopAcceptor& loop = Loop(index);
        if (!loop.pending || loop.waiting)
            return;
        int descriptor = std::exchange(loop.spare, -1);
        int error = 0;
        if (closed.load() || !loop.own)
            error = ECANCELED;
        else if (descriptor < 0)
            error = woken ? TryAccept(loop, descriptor) : LookUnprompted(loop, descriptor);
        if (error == EAGAIN)
            return WatchOrStand(index);
        if (error == 0)
            Accepted(index, !woken);
        Report(std::exchange(loop.pending, nullptr), descriptor, error);
    }

    // The watching loop asks for its next accept while no connection waits, as it does after
    // each one while clients come one at a time: it waits at once. Anything that would report
    // (a connection, a failure, the socket closed) is left to a look from the loop's queue, as
    // the caller asks from within a report.
    bool WaitAtOnce(int index, AcceptCallback& callback) {
        LoopAcceptor& loop = Loop(index);
        if (!loop.foundNone || watching.load() != index || !loop.watcher.is_open() ||
            loop.pending || loop.waiting || loop.spare >= 0 || closed.load() || !loop.own) {
            return false;
        }
        if (ConnectionWaits(loop.own.Get())) {
            loop.foundNone = false;  // the look from the queue accepts it without a poll
            return false;
        }
        loop.pending = std::move(callback);
        Wait(index);
        return true;
    }

    void WatchOrStand(int index) {
        int current = watching.load();
        if (current == kNoLoop && watching.compare_exchange_strong(current, index))
            current = index;
        if (current != index)
            return Stand(index);
        LoopAcceptor& loop = Loop(index);
        boost::system::error_code failed;
        if (!loop.watcher.is_open())
            loop.watcher.assign(loop.own.Get(), failed);
        if (failed) {
            return Report(std::exchange(loop.pending, nullptr), -1, failed.value());
        }
        Wait(index);
    }

    void Wait(int index) {
        LoopAcceptor& loop = Loop(index);
        loop.waiting = true;
        watcherWaits.store(true);
        Ref<ServerSocketImpl> self(this);
        loop.watcher.async_wait(asio::posix::stream_descriptor::wait_read,
                                [self, index](const boost::system::error_code& waited) {
                                    self->OnWaited(index, waited);
                                });
    }

    void OnWaited(int index, const boost::system::error_code& waited) {
        LoopAcceptor& loop = Loop(index);
        loop.waiting = false;
        watcherWaits.store(false);
        if (waited && waited != asio::error::operation_aborted && loop.pending)
            return Report(std::exchange(loop.pending, nullptr), -1, waited.value());
        Look(index, true);
    }

    void Stand(int index) {
        LoopAcceptor& loop = Loop(index);
        loop.dormant.store(false);
        loop.standing.store(true);
        LookLater(index);
    }

    void LookLater(int index) {
        LoopAcceptor& loop = Loop(index);
        if (loop.looking)
            return;
        loop.looking = true;
        loop.acceptedAtLastLook = accepted.load();
        loop.lookTimer.expires_after(kLookEvery);
        Ref<ServerSocketImpl> self(this);
        loop.lookTimer.async_wait([self, index](const boost::system::error_code& waited) {
            self->Loop(index).looking = false;
            if (!waited)
                self->LookWhileStanding(index);
        });
    }

    // A loop standing by looks for itself while the watching loop is busy, keeps looking while
    // connections come, and otherwise rests until the next one is accepted.
    void LookWhileStanding(int index) {
        LoopAcceptor& loop = Loop(index);
        if (closed.load() || !loop.standing.load())
            return;
        if (!watcherWaits.load()) {
            if (loop.standing.exchange(false))
                Look(index);
            return;
        }
        loop.quietLooks = accepted.load() == loop.acceptedAtLastLook ? loop.quietLooks + 1 : 0;
        if (loop.quietLooks >= kQuietLooksBeforeRest) {
            loop.quietLooks = 0;
            loop.dormant.store(true);
            // A connection accepted meanwhile may have missed the mark: it must not leave this
            // loop at rest while the watching loop is busy with it.
            bool missed = accepted.load() != loop.acceptedAtLastLook || !watcherWaits.load();
            if (!missed || !loop.dormant.exchange(false))
                return;
        }
        LookLater(index);
    }

    // A connection was accepted on `index`: loops at rest look again. One found waiting (not
    // the one a wait woke for) may have others behind it: one more goes to a loop standing by.
    void Accepted(int index, bool mayHaveMore) {
        accepted.fetch_add(1);
        for (size_t i = 0; i < loops.size(); ++i) {
            // Read first: a write on every accept would bounce the flag between the cores.
            LoopAcceptor& other = *loops[i];
            if (static_cast<int>(i) != index && other.dormant.load() &&
                other.dormant.exchange(false)) {
                PostToLoop(static_cast<int>(i),
                           [](ServerSocketImpl& socket, int at) { socket.LookLater(at); });
            }
        }
        if (!mayHaveMore || !AnyStanding())
            return;
        int descriptor = -1;
        if (TryAccept(Loop(index), descriptor) != 0)
            return;
        accepted.fetch_add(1);
        for (size_t i = 0; i < loops.size(); ++i) {
            if (loops[i]->standing.exchange(false)) {
                return PostToLoop(static_cast<int>(i),
                                  [descriptor](ServerSocketImpl& socket, int at) {
                                      socket.Deliver(at, descriptor);
                                  });
            }
        }
        Loop(index).spare = descriptor;  // taken meanwhile: this loop serves it next
    }

    bool AnyStanding() const {
        return std::any_of(loops.begin(), loops.end(),
                           [](const auto& loop) { return loop->standing.load(); });
    }

    template <typename Action>
    void PostToLoop(int index, Action action) {
        Ref<ServerSocketImpl> self(this);
        asio::post(Internal::LoopContext(index),
                   [self, index, action = std::move(action)] { action(*self, index); });
    }

    // A connection handed over by another loop, for the accept it claimed.
    void Deliver(int index, int descriptor) {
        LoopAcceptor& loop = Loop(index);
        if (!loop.pending) {  // closed meanwhile
            ::close(descriptor);
            return;
        }
        Report(std::exchange(loop.pending, nullptr), descriptor, 0);
    }

    void CloseOn(size_t index) {
        LoopAcceptor& loop = *loops[index];
        loop.lookTimer.cancel();
        if (loop.watcher.is_open())
            loop.watcher.release();
        loop.own = UniqueDescriptor();
        if (loop.spare >= 0)
            ::close(std::exchange(loop.spare, -1));
        loop.standing.store(false);
        if (!loop.waiting)
            Look(static_cast<int>(index));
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
    std::atomic<int> watching{kNoLoop};                // the loop that watches the socket
    std::atomic<bool> watcherWaits{false};             // its wait is queued
    std::atomic<uint64_t> accepted{0};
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
