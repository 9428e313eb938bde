// The framed protocol between the RPC client and a VM's control socket. Every frame is a 4-byte
// big-endian body length, then the body: a type byte, a 4-byte big-endian request id and the
// payload. Bodies are small and bounded; anything else is a protocol error, never a reason to
// buffer without limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Tamber::Wire {

enum class FrameType : uint8_t {
    NotifyAccessState = 1,  // payload: one byte, 1 accessible or 0 not
    Acknowledge = 2,        // payload: one byte, 0 accepted or the VM's refusal code
};

constexpr size_t kHeaderBytes = 4;
constexpr size_t kMaxBodyBytes = 64;

struct Frame {
    FrameType type;
    uint32_t requestId;
    std::string payload;
};

std::string Encode(const Frame& frame);

// Collects received bytes and hands out whole frames.
class FrameDecoder {
  public:
    enum class Status { Frame, NeedMore, Malformed };

    void Feed(std::string_view bytes) { buffered.append(bytes); }
    // Takes the next whole frame out of the buffer. Malformed: the length is out of bounds or
    // the type is unknown; the stream cannot be trusted after that.
    Status Next(Frame& frame);
    bool Empty() const { return buffered.empty(); }

  private:
    std::string buffered;
};

// A request carries exactly one state byte of 0 or 1; an acknowledgement exactly one byte.
bool IsValidNotify(const Frame& frame);
bool IsValidAcknowledge(const Frame& frame);

}  // namespace Tamber::Wire
