// Blocking UNIX-domain stream sockets for the benchmark programs. They share the machine's cores
// with the server they measure, so every request costs the fewest system calls possible: the
// address is resolved once and there is no poll before each read. Nothing here waits with a
// time-out; the load generator watches its clients as a whole instead.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <string>
#include <utility>

namespace Tessary::Bench {

class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd(fd) {}
    ~FileDescriptor() { Reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int Get() const { return fd; }
    bool IsOpen() const { return fd >= 0; }
    void Reset();

  private:
    int fd = -1;
};

class SocketAddress {
  public:
    // Throws std::invalid_argument for a path that does not fit a socket address.
    explicit SocketAddress(const std::string& path);

    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&address); }
    socklen_t Length() const { return sizeof address; }
    const char* Path() const { return address.sun_path; }

  private:
    sockaddr_un address{};
};

// A connected socket, or a closed descriptor with errno set.
FileDescriptor ConnectUnix(const SocketAddress& address);

// A listening socket at the address; a stale socket file is removed first. Throws
// std::system_error.
FileDescriptor ListenUnix(const SocketAddress& address, int backlog);

// Writes all bytes, retrying after signals; false with errno set on failure.
bool WriteAll(int fd, const char* data, size_t size);

// One read, retried after signals: the byte count, 0 at end of stream, -1 with errno set.
ssize_t ReadSome(int fd, char* buffer, size_t capacity);

// Reads exactly size bytes; false at a premature end of stream (errno 0) or an error.
bool ReadExactly(int fd, char* buffer, size_t size);

}  // namespace Tessary::Bench
