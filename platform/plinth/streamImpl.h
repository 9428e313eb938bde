// Internal to the framework: the socket-backed Stream.
#pragma once

#include <atomic>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "platform/plinth/stream.h"

namespace Plinth::System::Internal {

class StreamImpl final : public Stream {
  public:
    using Socket = boost::asio::local::stream_protocol::socket;
    explicit StreamImpl(Socket socket);
    ~StreamImpl() override;

    void SetReadTimeout(int64_t timeoutUs, int flags, const std::string& description) override;
    void SetWriteTimeout(int64_t timeoutUs, int flags, const std::string& description) override;
    void AsyncRead(void* buffer, size_t length, ReadCallback callback) override;
    void AsyncWrite(const void* buffer, size_t length, WriteCallback callback) override;
    void Close() override;
    int GetDescriptor() const override { return descriptor; }

  private:
    // One direction's waiting state; touched only on the strand while an operation waits.
    struct Direction {
        explicit Direction(boost::asio::io_context& context) : timer(context) {}
        boost::asio::steady_timer timer;
        int64_t timeoutUs = 0;
        std::string description;
        uint64_t generation = 0;
        bool waiting = false;
        bool timedOut = false;
    };
    enum class Attempt { kDone, kWouldBlock };
    struct ReadOp;
    struct WriteOp;

    Attempt TryRead(ReadOp& op);
    Attempt TryWrite(WriteOp& op);
    void WaitToRead(std::shared_ptr<ReadOp> op);
    void WaitToWrite(std::shared_ptr<WriteOp> op);
    void ArmTimer(Direction& direction);
    // Ends a wait; returns the exception to report when the wait itself failed.
    bool FinishWait(Direction& direction, const boost::system::error_code& error,
                    std::string& failure);

    Socket socket;
    int descriptor;
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    Direction reading;
    Direction writing;
    std::atomic<bool> closed{false};
};

}  // namespace Plinth::System::Internal
