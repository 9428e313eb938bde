/*
 * Implements the socket-backed stream. Each read, write or file send is first tried with a
 * non-blocking system call on the caller's thread. Only an attempt that would block moves onto the
 * I/O context the stream captured at construction. There, Start arms the direction's timer,
 * WaitFor waits for readiness and retries Try, FinishWait ends the wait, and Complete turns the
 * outcome into a TimeoutException, CanceledException or SystemException for the op's Finish. The
 * waits counter tells Close whether the descriptor can be closed at once or must be closed on the
 * loop. A drain wait polls the send queue on a growing timer.
 */
#include "platform/plinth/streamImpl.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/plinth/ioService.h"
#include "platform/plinth/threadPool.h"

namespace asio = boost::asio;

namespace Plinth::System {

std::ostream& operator<<(std::ostream& os, const Stream& stream) {
    return os << "stream[fd=" << stream.GetDescriptor() << "]";
}

// The first call asks the kernel and later calls return the kept answer. peerAsked is set before
// the query, so a failed getsockopt leaves peer empty for good and is never retried.
const std::optional<PeerCredentials>& Stream::GetPeer() const {
    if (!std::exchange(peerAsked, true)) {
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(GetDescriptor(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0)
            peer = PeerCredentials{credentials.pid, credentials.uid};
    }
    return peer;
}

namespace {

// Raised by each StreamImpl constructor and lowered by each CloseDescriptor; relaxed order because
// nothing else is ordered by it.
std::atomic<int> openStreams{0};

}  // namespace

int GetOpenStreamCount() {
    return openStreams.load(std::memory_order_relaxed);
}

namespace Internal {

// count is what a successful Finish reports. error holds an errno from Try, which Complete turns
// into a SystemException carrying kFailure.
struct StreamImpl::ReadOp {
    static constexpr const char* kFailure = "Read failed on socket";
    void* buffer;
    size_t length;
    ReadCallback callback;
    size_t count = 0;
    int error = 0;

    // The callback is moved out before it runs, so the op no longer holds it during the call; on
    // failure the count reported is 0 whatever was read.
    void Finish(Stream* stream, const Exception* failure) {
        ReadCallback run = std::move(callback);
        run(stream, failure, failure != nullptr ? 0 : count);
    }
};

// Writes the held bytes (if any) and then the caller's buffer, as one gathered write.
struct StreamImpl::WriteOp {
    // Moved out of heldBytes by AsyncWrite, AsyncSendFile or FlushHeldBytes; empty when nothing
    // was held.
    std::string held;
    const char* data;
    size_t length;
    WriteCallback callback;
    size_t written = 0;  // of held and data together
    int error = 0;
    static constexpr const char* kFailure = "Write failed on socket";

    void Finish(Stream* stream, const Exception* failure) {
        WriteCallback run = std::move(callback);
        run(stream, failure);
    }
};

// Sends the held bytes (if any), then the file's bytes from the page cache.
struct StreamImpl::SendFileOp {
    // The held bytes travel as a WriteOp with no data of its own, so Try(WriteOp) sends them
    // before sendfile starts.
    WriteOp held;
    int file;
    int64_t offset;
    size_t length;
    SendFileCallback callback;
    size_t sent = 0;  // of the file's bytes
    int error = 0;
    static constexpr const char* kFailure = "Send failed on socket";

    void Finish(Stream* stream, const Exception* failure) {
        SendFileCallback run = std::move(callback);
        run(stream, failure, failure != nullptr ? 0 : sent);
    }
};

// Size of the thread-local buffer a zero-length read receives into; it fits the uint32_t
// read-ahead indices.
constexpr uint32_t kReadAheadSize = 4096;
// AsyncWriteMore holds at most this many bytes; a call that would pass it writes everything at
// once instead.
constexpr size_t kMaxHeldBytes = 1024;
// The socket announces no event when its send queue runs empty, so a wait for that looks
// again after a pause that starts short (a reading peer empties it within microseconds) and
// grows for a peer that reads slowly.
constexpr int64_t kFirstDrainPauseUs = 50;
constexpr int64_t kLongestDrainPauseUs = 20'000;

// context is the loop IoContext() returns at construction, and every later wait, timer and
// deferred close of this stream runs there.
StreamImpl::StreamImpl(int descriptor) : descriptor(descriptor), context(IoContext()) {
    openStreams.fetch_add(1, std::memory_order_relaxed);
}

// A stream that was never closed still closes its descriptor here, which keeps openStreams
// balanced.
StreamImpl::~StreamImpl() {
    if (!closed.load())
        CloseDescriptor();
}

// Registered lazily, so a stream whose operations never block never touches the reactor.
asio::posix::stream_descriptor& StreamImpl::Waiter() {
    if (!waiter)
        waiter.emplace(context, descriptor);
    return *waiter;
}

// Once the reactor handle exists it owns the descriptor, so closing through it deregisters and
// closes in one step instead of calling ::close as well.
void StreamImpl::CloseDescriptor() {
    if (waiter) {
        boost::system::error_code ignored;
        waiter->close(ignored);
    } else {
        ::close(descriptor);
    }
    openStreams.fetch_sub(1, std::memory_order_relaxed);
}

// Example: timeoutUs 5000 with flags exactly kTimeoutDeadline at monotonic time 1,000,000 gives
// deadlineUs 1,005,000 for all later operations. Any other flags leave deadlineUs 0, and each wait
// gets its own 5000 us.
void StreamImpl::SetTimeout(Direction& direction, int64_t timeoutUs, int flags,
                            const char* description) {
    direction.timeoutUs = timeoutUs;
    direction.deadlineUs =
        flags == kTimeoutDeadline && timeoutUs > 0 ? GetMonotonicTime() + timeoutUs : 0;
    direction.description = description;
}

void StreamImpl::SetReadTimeout(int64_t timeoutUs, int flags, const char* description) {
    SetTimeout(reading, timeoutUs, flags, description);
}

void StreamImpl::SetWriteTimeout(int64_t timeoutUs, int flags, const char* description) {
    SetTimeout(writing, timeoutUs, flags, description);
}

// Serves a read from bytes an earlier zero-length read kept. Example: with 100 bytes kept, a
// 60-byte read copies 60 and moves begin to 60. The next 60-byte read gets 40 and frees the
// buffer.
bool StreamImpl::TakeReadAhead(ReadOp& op) {
    if (readAheadBegin == readAheadEnd)
        return false;
    if (op.length == 0) {
        op.count = 0;  // data is waiting
        return true;
    }
    size_t count = std::min<size_t>(op.length, readAheadEnd - readAheadBegin);
    std::memcpy(op.buffer, readAhead.get() + readAheadBegin, count);
    readAheadBegin += static_cast<uint32_t>(count);
    if (readAheadBegin == readAheadEnd) {
        readAhead.reset();
        readAheadBegin = readAheadEnd = 0;
    }
    op.count = count;
    return true;
}

// Reads errno, so it must run straight after the failed call.
StreamImpl::Attempt StreamImpl::AfterFailure(int& error) {
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return Attempt::kWouldBlock;
    error = errno;
    return Attempt::kDone;
}

// A zero-length read does not merely test the socket: it receives up to kReadAheadSize bytes into
// a thread-local buffer, keeps what came and reports 0. A recv of 0 bytes (end of stream) also
// completes the read.
StreamImpl::Attempt StreamImpl::Try(ReadOp& op) {
    if (TakeReadAhead(op))
        return Attempt::kDone;
    bool waitForData = op.length == 0;
    // What the wait for data takes lands here first, and the stream keeps only what arrived.
    thread_local char arrived[kReadAheadSize];
    for (;;) {
        ssize_t count = waitForData ? ::recv(descriptor, arrived, sizeof arrived, MSG_DONTWAIT)
                                    : ::recv(descriptor, op.buffer, op.length, MSG_DONTWAIT);
        if (count >= 0) {
            op.count = waitForData ? 0 : static_cast<size_t>(count);
            if (waitForData && count > 0)
                KeepReadAhead(arrived, static_cast<size_t>(count));
            return Attempt::kDone;
        }
        if (errno != EINTR)
            return AfterFailure(op.error);
    }
}

// The buffer is sized to exactly count bytes, so a stream holds no read-ahead memory once the kept
// bytes are used up.
void StreamImpl::KeepReadAhead(const char* bytes, size_t count) {
    readAhead = std::make_unique_for_overwrite<char[]>(count);
    std::memcpy(readAhead.get(), bytes, count);
    readAheadBegin = 0;
    readAheadEnd = static_cast<uint32_t>(count);
}

// Each pass gathers what is left of held and of data into at most two iovecs. Example: with held
// 10 bytes and data 100, a sendmsg that takes 25 makes written 25, so the next pass sends data
// from offset 15. A return of 0 is recorded as EPIPE.
StreamImpl::Attempt StreamImpl::Try(WriteOp& op) {
    size_t total = op.held.size() + op.length;
    while (op.written < total) {
        iovec parts[2];
        msghdr message{};
        message.msg_iov = parts;
        if (op.written < op.held.size()) {
            parts[message.msg_iovlen++] = {op.held.data() + op.written,
                                           op.held.size() - op.written};
        }
        size_t dataSent = op.written > op.held.size() ? op.written - op.held.size() : 0;
        if (dataSent < op.length) {
            parts[message.msg_iovlen++] = {const_cast<char*>(op.data) + dataSent,
                                           op.length - dataSent};
        }
        // MSG_NOSIGNAL makes a vanished peer produce EPIPE rather than raise SIGPIPE.
        ssize_t count = ::sendmsg(descriptor, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count > 0) {
            op.written += static_cast<size_t>(count);
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Attempt::kWouldBlock;
        } else {
            op.error = count < 0 ? errno : EPIPE;
            return Attempt::kDone;
        }
    }
    return Attempt::kDone;
}

// If the held bytes would block, nothing from the file is sent yet. sendfile is given a copy of
// op.offset, so op.offset itself never moves, and passing an offset pointer leaves the file's own
// position alone.
StreamImpl::Attempt StreamImpl::Try(SendFileOp& op) {
    if (Try(op.held) == Attempt::kWouldBlock)
        return Attempt::kWouldBlock;
    if (op.held.error != 0) {
        op.error = op.held.error;
        return Attempt::kDone;
    }
    for (;;) {
        off_t offset = op.offset;
        ssize_t count = ::sendfile(descriptor, op.file, &offset, op.length);
        if (count >= 0) {
            // A short count means that the socket is full (or the file ended): report what went
            // now rather than try again into a full socket.
            op.sent = static_cast<size_t>(count);
            return Attempt::kDone;
        }
        if (errno != EINTR)
            return AfterFailure(op.error);
    }
}

void StreamImpl::AsyncRead(void* buffer, size_t length, ReadCallback callback) {
    Start(ReadOp{buffer, length, std::move(callback)}, reading,
          asio::posix::stream_descriptor::wait_read);
}

// Held bytes are copied, so the caller's buffer is free once the callback, which runs at once,
// returns. Example: 300 held plus 800 new passes 1024, so AsyncWrite sends all 1100 bytes in one
// gathered write.
void StreamImpl::AsyncWriteMore(const void* buffer, size_t length, WriteCallback callback) {
    if (closed.load() || heldBytes.size() + length > kMaxHeldBytes) {
        return AsyncWrite(buffer, length, std::move(callback));
    }
    heldBytes.append(static_cast<const char*>(buffer), length);
    callback(this, nullptr);
}

// The held bytes are moved into the op so they go ahead of this buffer; clear() leaves heldBytes
// empty whatever state the move left it in.
void StreamImpl::AsyncWrite(const void* buffer, size_t length, WriteCallback callback) {
    WriteOp op{std::move(heldBytes), static_cast<const char*>(buffer), length, std::move(callback)};
    heldBytes.clear();
    Start(std::move(op), writing, asio::posix::stream_descriptor::wait_write);
}

void StreamImpl::AsyncSendFile(int fileDescriptor, int64_t offset, size_t length,
                               SendFileCallback callback) {
    SendFileOp op{WriteOp{std::move(heldBytes), nullptr, 0, nullptr}, fileDescriptor, offset,
                  length, std::move(callback)};
    heldBytes.clear();
    Start(std::move(op), writing, asio::posix::stream_descriptor::wait_write);
}

int StreamImpl::QueuedBytes() const {
    int queued = 0;
    return ::ioctl(descriptor, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// The first look runs on the caller's thread, and only a non-empty queue moves to the loop. That
// wait is counted in waits so that Close defers the close. A per-operation time-out starts when
// the loop takes the wait; a deadline is used as set.
void StreamImpl::AsyncWaitDrained(WriteCallback callback) {
    if (closed.load()) {
        CanceledException canceled;
        return callback(this, &canceled);
    }
    int queued = QueuedBytes();
    if (queued < 0) {
        SystemException failure(errno, "Cannot read the send queue of the socket");
        return callback(this, &failure);
    }
    if (queued == 0)
        return callback(this, nullptr);
    waits.fetch_add(1, std::memory_order_relaxed);
    Ref<StreamImpl> self(this);
    auto pending = std::make_shared<WriteCallback>(std::move(callback));
    asio::dispatch(context, [self, pending, queued] {
        int64_t deadline = self->writing.deadlineUs;
        if (deadline == 0 && self->writing.timeoutUs > 0)
            deadline = GetMonotonicTime() + self->writing.timeoutUs;
        self->CheckDrained(pending, kFirstDrainPauseUs, queued, deadline);
    });
}

// Pauses double from 50 us up to 20,000 us: 50, 100, 200 … 12,800, then 20,000 each time. Each
// look compares the queue with the previous one, and a shrinking queue under a per-operation
// time-out restarts both the deadline and the pause.
void StreamImpl::CheckDrained(std::shared_ptr<WriteCallback> callback, int64_t pauseUs,
                              int lastQueued, int64_t deadlineUs) {
    auto finish = [this, &callback](const Exception* failure) {
        // waits is lowered before the callback runs, with release order pairing with the acquire
        // load in Close.
        waits.fetch_sub(1, std::memory_order_release);
        WriteCallback run = std::move(*callback);
        run(this, failure);
    };
    if (closed.load()) {
        CanceledException canceled;
        return finish(&canceled);
    }
    int queued = QueuedBytes();
    if (queued < 0) {
        SystemException failure(errno, "Cannot read the send queue of the socket");
        return finish(&failure);
    }
    if (queued == 0)
        return finish(nullptr);
    int64_t now = GetMonotonicTime();
    // The peer read something: a time-out per operation starts again.
    if (queued < lastQueued && writing.deadlineUs == 0 && writing.timeoutUs > 0) {
        deadlineUs = now + writing.timeoutUs;
        pauseUs = kFirstDrainPauseUs;
    }
    if (deadlineUs != 0 && now >= deadlineUs) {
        TimeoutException failure(
            *writing.description == '\0' ? "Operation timed out" : writing.description,
            writing.timeoutUs);
        return finish(&failure);
    }
    if (!drainTimer)
        drainTimer.emplace(context);
    drainTimer->expires_after(std::chrono::microseconds(pauseUs));
    Ref<StreamImpl> self(this);
    drainTimer->async_wait(
        [self, callback, pauseUs, queued, deadlineUs](const boost::system::error_code&) {
            self->CheckDrained(callback, std::min(pauseUs * 2, kLongestDrainPauseUs), queued,
                               deadlineUs);
        });
}

// The generation lets a timer completion from an earlier wait see that it is stale. With no
// time-out only the flags and the generation are reset. When the timer fires it cancels every wait
// on the descriptor, including one in the other direction, and FinishWait tells those apart.
void StreamImpl::ArmTimer(Direction& direction) {
    direction.waiting = true;
    direction.timedOut = false;
    uint64_t generation = ++direction.generation;
    if (direction.timeoutUs <= 0)
        return;
    // Past a deadline the timer fires at once and the wait ends as timed out.
    int64_t waitUs =
        direction.deadlineUs != 0 ? direction.deadlineUs - GetMonotonicTime() : direction.timeoutUs;
    if (!direction.timer)
        direction.timer.emplace(context);
    // Example: a deadline of 1,005,000 reached at 1,006,000 gives -1000, which is clamped to 0.
    direction.timer->expires_after(std::chrono::microseconds(std::max<int64_t>(waitUs, 0)));
    Ref<StreamImpl> self(this);
    direction.timer->async_wait(
        [self, &direction, generation](const boost::system::error_code& error) {
            if (error || !direction.waiting || direction.generation != generation)
                return;
            direction.timedOut = true;
            boost::system::error_code ignored;
            self->Waiter().cancel(ignored);
        });
}

// The generation bump and the timer cancel make any pending timer completion ignore this finished
// wait. timedOut is true only when the wait ended with an error and this direction's timer had
// fired.
bool StreamImpl::FinishWait(Direction& direction, const boost::system::error_code& error,
                            bool& timedOut) {
    if (error == asio::error::operation_aborted && !direction.timedOut && !closed.load()) {
        return false;  // the other direction's time-out cancelled this wait too: keep waiting
    }
    direction.waiting = false;
    ++direction.generation;
    if (direction.timer)
        direction.timer->cancel();
    waits.fetch_sub(1, std::memory_order_release);
    timedOut = error && direction.timedOut;
    return true;
}

// The op moves into a shared_ptr because WaitFor may re-arm the wait several times. direction is
// captured by reference and is kept alive by the self reference to its owner.
template <typename Op>
void StreamImpl::Start(Op op, Direction& direction, WaitType waitType) {
    if (closed.load()) {
        CanceledException canceled;
        return op.Finish(this, &canceled);
    }
    if (Try(op) == Attempt::kDone)
        return Complete(op, {}, nullptr);
    Ref<StreamImpl> self(this);
    auto pending = std::make_shared<Op>(std::move(op));
    waits.fetch_add(1, std::memory_order_relaxed);
    asio::dispatch(context, [self, pending, &direction, waitType] {
        self->ArmTimer(direction);
        self->WaitFor(pending, direction, waitType);
    });
}

// A readiness event can find the socket still blocked, so Try's kWouldBlock re-arms the wait
// without touching the timer; the timer armed in Start bounds the whole sequence.
template <typename Op>
void StreamImpl::WaitFor(std::shared_ptr<Op> op, Direction& direction, WaitType waitType) {
    Ref<StreamImpl> self(this);
    Waiter().async_wait(waitType,
                        [self, op, &direction, waitType](const boost::system::error_code& waited) {
                            boost::system::error_code error = waited;
                            // A Close on the loop can make this wait complete before it is aborted.
                            if (self->closed.load()) {
                                error = asio::error::operation_aborted;
                            } else if (!error && self->Try(*op) == Attempt::kWouldBlock) {
                                if (!direction.timedOut)
                                    return self->WaitFor(op, direction, waitType);
                                // The time-out fired while this wait was completing: no timer
                                // guards a new one.
                                error = asio::error::timed_out;
                            }
                            bool timedOut = false;
                            if (!self->FinishWait(direction, error, timedOut))
                                return self->WaitFor(op, direction, waitType);
                            self->Complete(*op, error, timedOut ? &direction : nullptr);
                        });
}

// Precedence: a time-out first, then any other wait error reported as a cancellation, then the
// op's own errno, then success.
template <typename Op>
void StreamImpl::Complete(Op& op, const boost::system::error_code& error,
                          const Direction* timedOut) {
    if (timedOut != nullptr) {
        TimeoutException failure(
            *timedOut->description == '\0' ? "Operation timed out" : timedOut->description,
            timedOut->timeoutUs);
        return op.Finish(this, &failure);
    }
    if (error) {
        CanceledException canceled;
        return op.Finish(this, &canceled);
    }
    if (op.error != 0) {
        SystemException failure(op.error, Op::kFailure);
        return op.Finish(this, &failure);
    }
    op.Finish(this, nullptr);
}

// Runs on Close's thread and blocks it. Each poll waits at least 1 ms and at most 1 s, for example
// 2500 us left gives 3 ms. With no write time-out the deadline is now, so the first kWouldBlock
// ends the flush.
void StreamImpl::FlushHeldBytes() {
    WriteOp op{std::move(heldBytes), nullptr, 0, nullptr};
    heldBytes.clear();
    // The held bytes were the first of the response, so the socket had room for them unless
    // the peer stopped reading altogether; give such a peer the usual write time-out.
    int64_t deadline = GetMonotonicTime() + (writing.timeoutUs > 0 ? writing.timeoutUs : 0);
    while (Try(op) == Attempt::kWouldBlock) {
        int64_t left = deadline - GetMonotonicTime();
        if (left <= 0)
            return;
        pollfd writable{descriptor, POLLOUT, 0};
        ::poll(&writable, 1, static_cast<int>(std::min<int64_t>(left / 1000 + 1, 1000)));
    }
}

void StreamImpl::Close() {
    // The exchange makes every Close after the first do nothing.
    if (closed.exchange(true))
        return;
    // Held bytes go out before the descriptor closes, so the peer receives them ahead of end of
    // stream.
    if (!heldBytes.empty())
        FlushHeldBytes();
    if (waits.load(std::memory_order_acquire) == 0) {
        // Nothing waits, so no handler touches the descriptor: close at once, and the peer sees
        // the end of the stream without a detour through the loop.
        CloseDescriptor();
        return;
    }
    // The reactor's handle is not safe for concurrent use: close it on the loop that starts
    // and cancels its waits.
    Ref<StreamImpl> self(this);
    asio::dispatch(context, [self] { self->CloseDescriptor(); });
}

}  // namespace Internal
}  // namespace Plinth::System
