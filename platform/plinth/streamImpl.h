// Internal to the framework: the socket-backed Stream. Reads and writes are first tried at
// once on the caller's thread; only an operation that would block joins the I/O context, so a
// request that is served without waiting never registers its socket with the reactor.
#pragma once

#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>

#include "platform/plinth/stream.h"

namespace Plinth::System::Internal {

class StreamImpl final : public Stream {
  public:
    // Takes ownership of a connected, non-blocking socket descriptor.
    explicit StreamImpl(int descriptor);
    ~StreamImpl() override;

    void SetReadTimeout(int64_t timeoutUs, int flags, const char* description) override;
    void SetWriteTimeout(int64_t timeoutUs, int flags, const char* description) override;
    void AsyncRead(void* buffer, size_t length, ReadCallback callback) override;
    void AsyncWrite(const void* buffer, size_t length, WriteCallback callback) override;
    void AsyncWriteMore(const void* buffer, size_t length, WriteCallback callback) override;
    void AsyncSendFile(int fileDescriptor, int64_t offset, size_t length,
                       SendFileCallback callback) override;
    void AsyncWaitDrained(WriteCallback callback) override;
    void Close() override;
    int GetDescriptor() const override { return descriptor; }

  private:
    // One direction's waiting state; touched only on the loop while an operation waits.
    struct Direction {
        // Made by the first wait with a time-out: most operations never wait.
        std::optional<boost::asio::steady_timer> timer;
        int64_t timeoutUs = 0;
        int64_t deadlineUs = 0;  // monotonic; 0 when each operation has its own time-out
        const char* description = "";
        uint64_t generation = 0;
        bool waiting = false;
        bool timedOut = false;
    };
    enum class Attempt { kDone, kWouldBlock };
    struct ReadOp;
    struct WriteOp;
    struct SendFileOp;

    using WaitType = boost::asio::posix::stream_descriptor::wait_type;

    // One attempt at the operation without blocking.
    Attempt Try(ReadOp& op);
    Attempt Try(WriteOp& op);
    Attempt Try(SendFileOp& op);
    // A non-blocking call failed (not by EINTR): wait for the socket, or record the error.
    static Attempt AfterFailure(int& error);
    // Completes the operation at once when it need not wait, else waits on the loop.
    template <typename Op>
    void Start(Op op, Direction& direction, WaitType waitType);
    template <typename Op>
    void WaitFor(std::shared_ptr<Op> op, Direction& direction, WaitType waitType);
    template <typename Op>
    void Complete(Op& op, const boost::system::error_code& error, const Direction* timedOut);
    bool TakeReadAhead(ReadOp& op);
    void KeepReadAhead(const char* bytes, size_t count);
    // The reactor's handle on the descriptor, registered on first use (loop only).
    boost::asio::posix::stream_descriptor& Waiter();
    void CloseDescriptor();
    // Bytes sent that the peer has not read yet; -1 with errno set when the socket cannot say.
    int QueuedBytes() const;
    // One look at the send queue of a wait for it to drain, then the next after a pause.
    void CheckDrained(std::shared_ptr<WriteCallback> callback, int64_t pauseUs, int lastQueued,
                      int64_t deadlineUs);
    // Sends the bytes AsyncWriteMore held back, waiting a little if the socket is full.
    void FlushHeldBytes();
    static void SetTimeout(Direction& direction, int64_t timeoutUs, int flags,
                           const char* description);
    void ArmTimer(Direction& direction);
    // Ends a wait (false: keep waiting); sets timedOut when the wait ran out of time.
    bool FinishWait(Direction& direction, const boost::system::error_code& error, bool& timedOut);

    int descriptor;
    // The loop of the worker that created the stream: its waits, timers and closing stay
    // there. One thread runs a loop, so they need no strand of their own.
    boost::asio::io_context& context;
    std::optional<boost::asio::posix::stream_descriptor> waiter;
    // Bytes that the "wait for data" read took from the socket ahead of the reads that follow:
    // a request usually arrives whole, and one system call then serves every read of it.
    std::unique_ptr<char[]> readAhead;
    uint32_t readAheadBegin = 0;
    uint32_t readAheadEnd = 0;
    std::string heldBytes;  // from AsyncWriteMore, sent before the next write
    Direction reading;
    Direction writing;
    std::optional<boost::asio::steady_timer> drainTimer;  // loop only; made when first needed
    std::atomic<bool> closed{false};
    std::atomic<int> waits{0};  // operations that wait on the loop
};

}  // namespace Plinth::System::Internal
