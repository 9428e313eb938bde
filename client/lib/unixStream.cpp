/*
 * Wraps one UNIX stream socket descriptor in calls that wait. Each waits with poll for readiness,
 * bounded by timeoutMs per wait (0 meaning no bound), then makes a non-blocking send or recv, and
 * reports the outcome as an IoResult of status, bytes done and errno. Connect instead uses a
 * blocking connect bounded by SO_SNDTIMEO. A reset or closed peer is reported as EndOfStream
 * rather than Error.
 */
#include "client/lib/unixStream.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace Tessary::Client {
namespace {

IoResult Failure(int error, size_t bytes = 0) {
    return {IoStatus::Error, bytes, error};
}

bool IsPeerGone(int error) {
    return error == EPIPE || error == ECONNRESET;
}

// Waits until the socket is ready for events; Ok, TimedOut or Error.
IoResult WaitFor(int fd, short events, int timeoutMs) {
    pollfd entry{fd, events, 0};
    for (;;) {
        // An interrupted poll starts again with the full timeoutMs.
        int ready = ::poll(&entry, 1, timeoutMs > 0 ? timeoutMs : -1);
        if (ready > 0) {
            return {};
        }
        if (ready == 0) {
            return {IoStatus::TimedOut};
        }
        if (errno != EINTR) {
            return Failure(errno);
        }
    }
}

// SO_SNDTIMEO bounds how long a blocking connect waits for room in the listener's queue.
bool SetConnectTimeout(int fd, int timeoutMs) {
    // For example, 2500 ms becomes 2 s and 500000 µs.
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

}  // namespace

std::string IoResult::Describe() const {
    switch (status) {
        case IoStatus::Ok:
            return "ok";
        case IoStatus::EndOfStream:
            // A reset carries its errno, whose message is appended to the text.
            return error == 0 ? "end of stream"
                              : "end of stream (" + std::system_category().message(error) + ")";
        case IoStatus::TimedOut:
            return "timed out";
        case IoStatus::Error:
            break;
    }
    return std::system_category().message(error);
}

UnixStream& UnixStream::operator=(UnixStream&& other) noexcept {
    // The guard keeps a self-move from closing the descriptor it would then keep.
    if (this != &other) {
        Close();
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

IoResult UnixStream::Connect(const std::string& path, int timeoutMs, UnixStream& stream) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room in sun_path for its terminating null.
    if (path.size() >= sizeof address.sun_path) {
        return Failure(ENAMETOOLONG);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    UnixStream connecting(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connecting.IsOpen()) {
        return Failure(errno);
    }
    if (timeoutMs > 0 && !SetConnectTimeout(connecting.fd, timeoutMs)) {
        return Failure(errno);
    }
    if (::connect(connecting.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
        0) {
        // A connect that hit the SO_SNDTIMEO limit fails with EAGAIN and is reported as TimedOut.
        return errno == EAGAIN ? IoResult{IoStatus::TimedOut} : Failure(errno);
    }
    // stream is assigned only on success, so after any failure the caller's stream keeps what it
    // held.
    stream = std::move(connecting);
    return {};
}

std::pair<UnixStream, UnixStream> UnixStream::Pair() {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw std::system_error(errno, std::system_category(), "socketpair");
    }
    return {UnixStream(ends[0]), UnixStream(ends[1])};
}

IoResult UnixStream::SendAll(std::string_view bytes, int timeoutMs) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        IoResult wait = WaitFor(fd, POLLOUT, timeoutMs);
        if (wait.status != IoStatus::Ok) {
            // After a failed wait, bytes tells how much was already sent.
            wait.bytes = sent;
            return wait;
        }
        // Non-blocking per call, so a wait above is the only place the caller can be held up;
        // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of SIGPIPE.
        ssize_t n =
            ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<size_t>(n);
        } else if (IsPeerGone(errno)) {
            return {IoStatus::EndOfStream, sent, errno};
        } else if (errno != EAGAIN && errno != EINTR) {
            return Failure(errno, sent);
        }
    }
    return {IoStatus::Ok, sent};
}

IoResult UnixStream::ReadSome(char* buffer, size_t capacity, int timeoutMs) {
    for (;;) {
        IoResult wait = WaitFor(fd, POLLIN, timeoutMs);
        if (wait.status != IoStatus::Ok) {
            return wait;
        }
        // MSG_DONTWAIT keeps the call from blocking if the readiness poll saw is gone by now;
        // EAGAIN or EINTR goes back to waiting.
        ssize_t n = ::recv(fd, buffer, capacity, MSG_DONTWAIT);
        if (n > 0) {
            return {IoStatus::Ok, static_cast<size_t>(n)};
        }
        if (n == 0) {
            return {IoStatus::EndOfStream};
        }
        // A peer that closes with our request still unread resets the connection; to the
        // reader that is the same end of stream.
        if (IsPeerGone(errno)) {
            return {IoStatus::EndOfStream, 0, errno};
        }
        if (errno != EAGAIN && errno != EINTR) {
            return Failure(errno);
        }
    }
}

IoResult UnixStream::ReadFull(char* buffer, size_t size, int timeoutMs) {
    size_t received = 0;
    while (received < size) {
        IoResult some = ReadSome(buffer + received, size - received, timeoutMs);
        if (some.status != IoStatus::Ok) {
            // On failure, bytes is the total received so far rather than the last read's count.
            some.bytes = received;
            return some;
        }
        received += some.bytes;
    }
    return {IoStatus::Ok, received};
}

void UnixStream::Close() {
    if (IsOpen()) {
        ::close(fd);
        // Resetting to -1 makes a second Close, or the one in move assignment, do nothing.
        fd = -1;
    }
}

}  // namespace Tessary::Client
