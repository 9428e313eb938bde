// A connected UNIX-domain stream socket that owns its descriptor. Every wait for the socket to
// become readable or writable is bounded by the time-out given with the call (0: no bound).
// Apart from Pair, nothing throws: each call returns what happened.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace Tessary::Client {

enum class IoStatus {
    Ok,
    EndOfStream,  // the peer closed (or reset) the connection
    TimedOut,
    Error,
};

struct IoResult {
    IoStatus status = IoStatus::Ok;
    size_t bytes = 0;  // transferred by this call, also when it stopped early
    int error = 0;     // errno for Error; ECONNRESET or EPIPE when the peer reset or closed

    // A short description of a failed call, e.g. "Connection refused".
    std::string Describe() const;
};

class UnixStream {
  public:
    UnixStream() = default;
    explicit UnixStream(int descriptor) : fd(descriptor) {}
    ~UnixStream() { Close(); }
    UnixStream(UnixStream&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    UnixStream& operator=(UnixStream&& other) noexcept;
    UnixStream(const UnixStream&) = delete;
    UnixStream& operator=(const UnixStream&) = delete;

    // Connects to the socket file at path. A listener whose queue is full is waited for at most
    // timeoutMs, after which the result is TimedOut.
    static IoResult Connect(const std::string& path, int timeoutMs, UnixStream& stream);

    // Two connected ends, for tests and benchmarks.
    static std::pair<UnixStream, UnixStream> Pair();

    // Writes all bytes. A peer that has gone gives EndOfStream with the bytes written so far.
    IoResult SendAll(std::string_view bytes, int timeoutMs);

    // One read of at most capacity bytes: Ok with bytes > 0, or EndOfStream.
    IoResult ReadSome(char* buffer, size_t capacity, int timeoutMs);

    // Reads exactly size bytes unless the stream ends first (EndOfStream, bytes = those read).
    IoResult ReadFull(char* buffer, size_t size, int timeoutMs);

    void Close();
    bool IsOpen() const { return fd >= 0; }
    int Descriptor() const { return fd; }

  private:
    int fd = -1;
};

}  // namespace Tessary::Client
