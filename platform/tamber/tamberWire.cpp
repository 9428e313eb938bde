/*
 * Frames a message as a 4-byte big-endian body length followed by the body: a type byte, a 4-byte
 * big-endian request id and the payload. Encode builds one frame. FrameDecoder keeps received
 * bytes in buffered, and each Next either returns one whole frame and removes it, or reports that
 * more bytes are needed. It rejects a bad length or an unknown type as soon as those bytes arrive.
 */
#include "platform/tamber/tamberWire.h"

namespace Tamber::Wire {
namespace {

void AppendBigEndian32(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// Reads the first four bytes; the caller must supply at least four.
uint32_t ReadBigEndian32(std::string_view bytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<uint8_t>(bytes[i]);
    return value;
}

bool IsKnownType(uint8_t type) {
    return type == static_cast<uint8_t>(FrameType::NotifyAccessState) ||
           type == static_cast<uint8_t>(FrameType::Acknowledge);
}

constexpr size_t kFixedBodyBytes = 5;  // type and request id

}  // namespace

std::string Encode(const Frame& frame) {
    std::string out;
    // The length counts the 5 fixed bytes, so a 1-byte payload gives 6.
    AppendBigEndian32(out, static_cast<uint32_t>(kFixedBodyBytes + frame.payload.size()));
    out.push_back(static_cast<char>(frame.type));
    AppendBigEndian32(out, frame.requestId);
    out += frame.payload;
    return out;
}

FrameDecoder::Status FrameDecoder::Next(Frame& frame) {
    if (buffered.size() < kHeaderBytes)
        return Status::NeedMore;
    uint32_t bodyLength = ReadBigEndian32(buffered);
    // A length under 5 cannot hold the type and the id. Over the maximum, it is rejected before
    // the body is waited for.
    if (bodyLength < kFixedBodyBytes || bodyLength > kMaxBodyBytes)
        return Status::Malformed;
    // The type is checked as soon as its byte has arrived, without waiting for the rest of the
    // body.
    if (buffered.size() > kHeaderBytes && !IsKnownType(static_cast<uint8_t>(buffered[4])))
        return Status::Malformed;
    if (buffered.size() < kHeaderBytes + bodyLength)
        return Status::NeedMore;
    std::string_view body = std::string_view(buffered).substr(kHeaderBytes, bodyLength);
    frame.type = static_cast<FrameType>(body[0]);
    frame.requestId = ReadBigEndian32(body.substr(1));
    frame.payload = body.substr(kFixedBodyBytes);
    // Only this frame's bytes are removed; any later bytes stay for the next call.
    buffered.erase(0, kHeaderBytes + bodyLength);
    return Status::Frame;
}

bool IsValidNotify(const Frame& frame) {
    return frame.type == FrameType::NotifyAccessState && frame.payload.size() == 1 &&
           (frame.payload[0] == 0 || frame.payload[0] == 1);
}

// Any single byte is accepted here; the caller interprets its value.
bool IsValidAcknowledge(const Frame& frame) {
    return frame.type == FrameType::Acknowledge && frame.payload.size() == 1;
}

}  // namespace Tamber::Wire
