// A connected UNIX-domain stream socket with asynchronous reads and writes, each bounded by a
// time-out that fails the pending operation with an exception naming what was being waited for.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "platform/plinth/exception.h"
#include "platform/plinth/object.h"

namespace Plinth::System {

// The process at the other end of a UNIX-domain stream, as the kernel recorded it when that
// process connected (SO_PEERCRED).
struct PeerCredentials {
    pid_t pid;
    uid_t uid;
};

class Stream : public ObjectImpl {
  public:
    // Completion of a read: the exception is null on success; 0 bytes means the peer closed
    // (or, for a zero-length read, that data is waiting).
    using ReadCallback = std::function<void(Stream*, const Exception*, size_t)>;
    using WriteCallback = std::function<void(Stream*, const Exception*)>;
    // Completion of a file send: the exception is null on success; the count is the number of
    // the file's bytes the socket took (0: the file ended before the offset).
    using SendFileCallback = std::function<void(Stream*, const Exception*, size_t)>;

    // Time-out flags: the time-out applies to each operation on its own, or it is one deadline
    // that starts when it is set and bounds every later operation in that direction together
    // (a peer then cannot stretch a transfer by sending a byte just before each time-out).
    static constexpr int kTimeoutPerOperation = 4;
    static constexpr int kTimeoutDeadline = 8;

    // A time-out of 0 waits without limit. An operation that runs out of time fails with a
    // TimeoutException whose text is the description, a text that lasts as long as the program
    // (a literal): setting a time-out is part of every request and copies nothing.
    virtual void SetReadTimeout(int64_t timeoutUs, int flags, const char* description) = 0;
    virtual void SetWriteTimeout(int64_t timeoutUs, int flags, const char* description) = 0;

    // Reads up to length bytes (length 0: completes once data or end of stream is waiting).
    // When data is already there the callback runs before AsyncRead returns.
    virtual void AsyncRead(void* buffer, size_t length, ReadCallback callback) = 0;
    // Writes the whole buffer. When the socket takes it at once the callback runs before
    // AsyncWrite returns, without a thread hop.
    virtual void AsyncWrite(const void* buffer, size_t length, WriteCallback callback) = 0;
    // For a few bytes that more will follow soon (a header before its body): the stream may
    // hold them and send them together with the next write, or at Close, so that the peer is
    // woken once instead of twice. The callback runs as for AsyncWrite.
    virtual void AsyncWriteMore(const void* buffer, size_t length, WriteCallback callback) = 0;
    // Sends up to length bytes of an open file, from offset, straight from the kernel's pages
    // (no copy through user space). Completes as soon as the socket has taken some of them,
    // so a time-out means that the peer took nothing for that long; the caller sends the rest
    // with further calls. Bytes held by AsyncWriteMore go first. The file's own position is
    // left alone. When the socket takes them at once the callback runs before AsyncSendFile
    // returns.
    virtual void AsyncSendFile(int fileDescriptor, int64_t offset, size_t length,
                               SendFileCallback callback) = 0;
    // Completes once the peer has read every byte sent so far. Bytes sent from a file are
    // queued as references to the file's pages, so until then they still change with the
    // file. The peer's progress resets a per-operation time-out. When nothing is left to read
    // the callback runs before AsyncWaitDrained returns.
    virtual void AsyncWaitDrained(WriteCallback callback) = 0;
    virtual void Close() = 0;

    virtual int GetDescriptor() const = 0;

    // Asked of the socket once and kept: the connection's admission and its access log line
    // both need it. Empty when the socket cannot say. Called by the thread that holds the
    // connection at the time.
    const std::optional<PeerCredentials>& GetPeer() const;

  private:
    mutable bool peerAsked = false;
    mutable std::optional<PeerCredentials> peer;
};

std::ostream& operator<<(std::ostream& os, const Stream& stream);

// Streams whose descriptor is still open, in the whole process. A Close that has to wait for a
// pending operation to be cancelled counts once the descriptor is really closed.
int GetOpenStreamCount();

}  // namespace Plinth::System
