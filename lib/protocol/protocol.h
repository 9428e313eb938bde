// The service's socket protocol, in one place for the service, its clients and its test tools.
// A connection carries one request: a 4-byte big-endian length, then that many bytes of a
// serialized DataMap. The answer is a serialized DataMap (the same length word, then its fields),
// followed on success by exactly contentSize bytes of content, then end of stream.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tessary::Protocol {

// Fields of the request DataMap.
enum RequestField : uint32_t {
    kFieldCommand = 1,       // int64; only its low 32 bits name the command
    kFieldResource = 2,      // string: repository-relative path, beginning with "/"
    kFieldGrantRules = 103,  // string, optional: absent means no rules
    kFieldDenyRules = 104,   // string, optional: absent means no rules
};

// Fields of the response DataMap.
enum ResponseField : uint32_t {
    kFieldErrorCode = 1,       // int64, always present
    kFieldContentSize = 2,     // int64, only when errorCode is kErrorNone
    kFieldErrorMessage = 105,  // string, only when there is a message
};

// The only command: fetch the resource that the request names.
constexpr uint32_t kCommandFetch = 1;

// Error numbers a response can carry.
enum ErrorNumber : uint32_t {
    kErrorNone = 0,
    kErrorAccessDenied = 1,
    kErrorNotFound = 2,
    kErrorServiceSide = 5,
    kErrorTooBig = 52,
};

// Failures with a higher number (as unsigned) get no response at all: the connection is closed.
constexpr uint32_t kLastAnsweredError = kErrorNotFound;

// The length word in front of every DataMap on the wire.
constexpr size_t kFrameLengthSize = 4;

// The lengths of request DataMap a service accepts: the request and its length word must fit
// the 4096-byte buffer the service reads them into, and an empty request cannot name a command.
constexpr uint32_t kMinRequestLength = 1;
constexpr uint32_t kMaxRequestLength = 4092;

constexpr bool IsAcceptedRequestLength(uint32_t length) {
    return length >= kMinRequestLength && length <= kMaxRequestLength;
}

// Every word on the wire, the frame length and the words inside a DataMap alike, is big-endian
// whatever the host's byte order.
inline uint32_t ReadBigEndian32(const void* bytes) {
    const auto* b = static_cast<const unsigned char*>(bytes);
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

inline void WriteBigEndian32(uint32_t value, void* bytes) {
    auto* b = static_cast<unsigned char*>(bytes);
    b[0] = static_cast<unsigned char>(value >> 24);
    b[1] = static_cast<unsigned char>(value >> 16);
    b[2] = static_cast<unsigned char>(value >> 8);
    b[3] = static_cast<unsigned char>(value);
}

}  // namespace Tessary::Protocol
