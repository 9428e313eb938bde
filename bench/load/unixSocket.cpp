/*
 * Thin wrappers over POSIX UNIX-domain stream sockets. FileDescriptor owns one descriptor and
 * closes it on Reset, destruction or move-assignment. SocketAddress fills a sockaddr_un once from
 * a path, and ConnectUnix and ListenUnix create close-on-exec sockets from it. WriteAll, ReadSome
 * and ReadExactly loop over write and read, retrying after EINTR. Failures come back as a closed
 * descriptor, false or -1 with errno left for the caller, except in ListenUnix, which throws.
 */
#include "bench/load/unixSocket.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace Tessary::Bench {

// The self-move check matters: without it, Reset would close the very descriptor about to be taken
// over.
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        Reset();
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

void FileDescriptor::Reset() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

SocketAddress::SocketAddress(const std::string& path) {
    // The path needs room for its terminating NUL inside sun_path, hence >=; the copy below takes
    // size + 1 bytes to include it.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        throw std::invalid_argument("socket path empty or too long: " + path);
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
}

FileDescriptor ConnectUnix(const SocketAddress& address) {
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.IsOpen()) {
        return socket;
    }
    int result;
    do {
        // A connect interrupted by a signal is simply tried again until it succeeds or fails for
        // another reason.
        result = ::connect(socket.Get(), address.Get(), address.Length());
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // errno is saved around Reset because close may overwrite it; the caller then sees a
        // closed descriptor with connect's own errno.
        int error = errno;
        socket.Reset();
        errno = error;
    }
    return socket;
}

FileDescriptor ListenUnix(const SocketAddress& address, int backlog) {
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.IsOpen()) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    ::unlink(address.Path());
    if (::bind(socket.Get(), address.Get(), address.Length()) != 0 ||
        ::listen(socket.Get(), backlog) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                std::string("listen on ") + address.Path());
    }
    return socket;
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // A write may take fewer bytes than asked; the loop advances past what was written and
        // retries only after EINTR.
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

ssize_t ReadSome(int fd, char* buffer, size_t capacity) {
    ssize_t count;
    do {
        count = ::read(fd, buffer, capacity);
    } while (count < 0 && errno == EINTR);
    return count;
}

bool ReadExactly(int fd, char* buffer, size_t size) {
    while (size > 0) {
        ssize_t count = ReadSome(fd, buffer, size);
        // Zero means end of stream: errno is cleared to tell it from a read error, which keeps
        // read's errno.
        if (count <= 0) {
            if (count == 0) {
                errno = 0;
            }
            return false;
        }
        buffer += count;
        size -= static_cast<size_t>(count);
    }
    return true;
}

}  // namespace Tessary::Bench
