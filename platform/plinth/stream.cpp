#include "platform/plinth/streamImpl.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <cerrno>
#include <cstring>

#include "platform/plinth/ioService.h"
#include "platform/plinth/threadPool.h"

namespace asio = boost::asio;

namespace Plinth::System {

std::ostream& operator<<(std::ostream& os, const Stream& stream) {
    return os << "stream[fd=" << stream.GetDescriptor() << "]";
}

namespace Internal {

struct StreamImpl::ReadOp {
    void* buffer;
    size_t length;
    ReadCallback callback;
    size_t count = 0;
    int error = 0;
};

// Writes the held bytes (if any) and then the caller's buffer, as one gathered write.
struct StreamImpl::WriteOp {
    std::string held;
    const char* data;
    size_t length;
    WriteCallback callback;
    size_t written = 0;  // of held and data together
    int error = 0;
};

namespace {

template <typename Callback, typename... Args>
void Report(Callback& callback, Stream* stream, const Exception* failure, Args... args) {
    Callback run = std::move(callback);
    run(stream, failure, args...);
}

}  // namespace

constexpr uint32_t kReadAheadSize = 4096;
constexpr size_t kMaxHeldBytes = 1024;

StreamImpl::StreamImpl(int descriptor)
    : descriptor(descriptor),
      strand(asio::make_strand(IoContext())),
      reading(IoContext()),
      writing(IoContext()) {}

StreamImpl::~StreamImpl() {
    if (!closed.load())
        CloseDescriptor();
}

asio::posix::stream_descriptor& StreamImpl::Waiter() {
    if (!waiter)
        waiter.emplace(IoContext(), descriptor);
    return *waiter;
}

void StreamImpl::CloseDescriptor() {
    if (waiter) {
        boost::system::error_code ignored;
        waiter->close(ignored);
    } else {
        ::close(descriptor);
    }
}

void StreamImpl::SetReadTimeout(int64_t timeoutUs, int, const std::string& description) {
    reading.timeoutUs = timeoutUs;
    reading.description = description;
}

void StreamImpl::SetWriteTimeout(int64_t timeoutUs, int, const std::string& description) {
    writing.timeoutUs = timeoutUs;
    writing.description = description;
}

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

StreamImpl::Attempt StreamImpl::TryRead(ReadOp& op) {
    if (TakeReadAhead(op))
        return Attempt::kDone;
    bool waitForData = op.length == 0;
    if (waitForData && !readAhead)
        readAhead = std::make_unique_for_overwrite<char[]>(kReadAheadSize);
    for (;;) {
        ssize_t count = waitForData
                            ? ::recv(descriptor, readAhead.get(), kReadAheadSize, MSG_DONTWAIT)
                            : ::recv(descriptor, op.buffer, op.length, MSG_DONTWAIT);
        if (count >= 0) {
            op.count = waitForData ? 0 : static_cast<size_t>(count);
            if (waitForData && count > 0) {
                readAheadEnd = static_cast<uint32_t>(count);
            } else if (waitForData) {
                readAhead.reset();
            }
            return Attempt::kDone;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return Attempt::kWouldBlock;
        op.error = errno;
        return Attempt::kDone;
    }
}

StreamImpl::Attempt StreamImpl::TryWrite(WriteOp& op) {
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

void StreamImpl::AsyncRead(void* buffer, size_t length, ReadCallback callback) {
    ReadOp op{buffer, length, std::move(callback)};
    if (closed.load()) {
        CanceledException canceled;
        return Report(op.callback, this, &canceled, size_t{0});
    }
    if (TryRead(op) == Attempt::kDone) {
        if (op.error != 0) {
            SystemException failure(op.error, "Read failed on socket");
            return Report(op.callback, this, &failure, size_t{0});
        }
        return Report(op.callback, this, nullptr, op.count);
    }
    Ref<StreamImpl> self(this);
    auto pending = std::make_shared<ReadOp>(std::move(op));
    waits.fetch_add(1, std::memory_order_relaxed);
    asio::dispatch(strand, [self, pending] {
        self->ArmTimer(self->reading);
        self->WaitToRead(pending);
    });
}

void StreamImpl::AsyncWriteMore(const void* buffer, size_t length, WriteCallback callback) {
    if (closed.load() || heldBytes.size() + length > kMaxHeldBytes) {
        return AsyncWrite(buffer, length, std::move(callback));
    }
    heldBytes.append(static_cast<const char*>(buffer), length);
    Report(callback, this, nullptr);
}

void StreamImpl::AsyncWrite(const void* buffer, size_t length, WriteCallback callback) {
    WriteOp op{std::move(heldBytes), static_cast<const char*>(buffer), length, std::move(callback)};
    heldBytes.clear();
    if (closed.load()) {
        CanceledException canceled;
        return Report(op.callback, this, &canceled);
    }
    if (TryWrite(op) == Attempt::kDone) {
        if (op.error != 0) {
            SystemException failure(op.error, "Write failed on socket");
            return Report(op.callback, this, &failure);
        }
        return Report(op.callback, this, nullptr);
    }
    Ref<StreamImpl> self(this);
    auto pending = std::make_shared<WriteOp>(std::move(op));
    waits.fetch_add(1, std::memory_order_relaxed);
    asio::dispatch(strand, [self, pending] {
        self->ArmTimer(self->writing);
        self->WaitToWrite(pending);
    });
}

void StreamImpl::ArmTimer(Direction& direction) {
    direction.waiting = true;
    direction.timedOut = false;
    uint64_t generation = ++direction.generation;
    if (direction.timeoutUs <= 0)
        return;
    direction.timer.expires_after(std::chrono::microseconds(direction.timeoutUs));
    Ref<StreamImpl> self(this);
    direction.timer.async_wait(asio::bind_executor(
        strand, [self, &direction, generation](const boost::system::error_code& error) {
            if (error || !direction.waiting || direction.generation != generation)
                return;
            direction.timedOut = true;
            boost::system::error_code ignored;
            self->Waiter().cancel(ignored);
        }));
}

bool StreamImpl::FinishWait(Direction& direction, const boost::system::error_code& error,
                            std::string& failure) {
    if (error == asio::error::operation_aborted && !direction.timedOut && !closed.load()) {
        return false;  // the other direction's time-out cancelled this wait too: keep waiting
    }
    direction.waiting = false;
    ++direction.generation;
    direction.timer.cancel();
    waits.fetch_sub(1, std::memory_order_release);
    if (error && direction.timedOut) {
        failure = direction.description.empty() ? "Operation timed out" : direction.description;
    }
    return true;
}

void StreamImpl::WaitToRead(std::shared_ptr<ReadOp> op) {
    Ref<StreamImpl> self(this);
    Waiter().async_wait(
        asio::posix::stream_descriptor::wait_read,
        asio::bind_executor(strand, [self, op](const boost::system::error_code& waited) {
            boost::system::error_code error = waited;
            // A Close on the strand can make this wait complete before it is aborted.
            if (self->closed.load()) {
                error = asio::error::operation_aborted;
            } else if (!error && self->TryRead(*op) == Attempt::kWouldBlock) {
                if (!self->reading.timedOut)
                    return self->WaitToRead(op);
                // The time-out fired while this wait was completing: no timer guards a new one.
                error = asio::error::timed_out;
            }
            std::string timedOut;
            if (!self->FinishWait(self->reading, error, timedOut))
                return self->WaitToRead(op);
            if (!timedOut.empty()) {
                Exception failure(timedOut);
                return Report(op->callback, self.Get(), &failure, size_t{0});
            }
            if (error) {
                CanceledException canceled;
                return Report(op->callback, self.Get(), &canceled, size_t{0});
            }
            if (op->error != 0) {
                SystemException failure(op->error, "Read failed on socket");
                return Report(op->callback, self.Get(), &failure, size_t{0});
            }
            Report(op->callback, self.Get(), nullptr, op->count);
        }));
}

void StreamImpl::WaitToWrite(std::shared_ptr<WriteOp> op) {
    Ref<StreamImpl> self(this);
    Waiter().async_wait(
        asio::posix::stream_descriptor::wait_write,
        asio::bind_executor(strand, [self, op](const boost::system::error_code& waited) {
            boost::system::error_code error = waited;
            // A Close on the strand can make this wait complete before it is aborted.
            if (self->closed.load()) {
                error = asio::error::operation_aborted;
            } else if (!error && self->TryWrite(*op) == Attempt::kWouldBlock) {
                if (!self->writing.timedOut)
                    return self->WaitToWrite(op);
                // The time-out fired while this wait was completing: no timer guards a new one.
                error = asio::error::timed_out;
            }
            std::string timedOut;
            if (!self->FinishWait(self->writing, error, timedOut))
                return self->WaitToWrite(op);
            if (!timedOut.empty()) {
                Exception failure(timedOut);
                return Report(op->callback, self.Get(), &failure);
            }
            if (error) {
                CanceledException canceled;
                return Report(op->callback, self.Get(), &canceled);
            }
            if (op->error != 0) {
                SystemException failure(op->error, "Write failed on socket");
                return Report(op->callback, self.Get(), &failure);
            }
            Report(op->callback, self.Get(), nullptr);
        }));
}

void StreamImpl::FlushHeldBytes() {
    WriteOp op{std::move(heldBytes), nullptr, 0, nullptr};
    heldBytes.clear();
    // The held bytes were the first of the response, so the socket had room for them unless
    // the peer stopped reading altogether; give such a peer the usual write time-out.
    int64_t deadline = GetMonotonicTime() + (writing.timeoutUs > 0 ? writing.timeoutUs : 0);
    while (TryWrite(op) == Attempt::kWouldBlock) {
        int64_t left = deadline - GetMonotonicTime();
        if (left <= 0)
            return;
        pollfd writable{descriptor, POLLOUT, 0};
        ::poll(&writable, 1, static_cast<int>(std::min<int64_t>(left / 1000 + 1, 1000)));
    }
}

void StreamImpl::Close() {
    if (closed.exchange(true))
        return;
    if (!heldBytes.empty())
        FlushHeldBytes();
    if (waits.load(std::memory_order_acquire) == 0) {
        // Nothing waits, so no handler touches the descriptor: close at once, and the peer sees
        // the end of the stream without a detour through the strand.
        CloseDescriptor();
        return;
    }
    // The reactor's handle is not safe for concurrent use: close it on the strand that starts
    // and cancels its waits.
    Ref<StreamImpl> self(this);
    asio::dispatch(strand, [self] { self->CloseDescriptor(); });
}

}  // namespace Internal
}  // namespace Plinth::System
