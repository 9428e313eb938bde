// Reads the service's answer to one request: a length-prefixed DataMap, then (on success)
// exactly contentSize bytes, then end of stream. Content goes to a handler chunk by chunk and is
// never held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/lib/unixStream.h"

namespace Tessary::Client {

struct ResponseHeader {
    int64_t errorCode = 0;
    std::string errorMessage;
    int64_t contentSize = -1;  // -1: not in the response
};

enum class FetchOutcome {
    Success,                // header with errorCode 0, all content, then end of stream
    ErrorResponse,          // header with a non-zero errorCode and nothing after it
    ClosedWithoutResponse,  // end of stream before the first byte of a response
    TruncatedContent,       // end of stream after the header, before contentSize bytes
    // The bytes are not a response: the stream ended inside the header (the service only
    // ever closes between whole responses or inside the content), the header does not parse or
    // lacks a field it needs, or bytes follow the end of the response.
    ProtocolViolation,
    ConnectFailed,
    IoError,
    TimedOut,
};

// A stable lower-case name for logs and tools, e.g. "closed-without-response".
const char* OutcomeName(FetchOutcome outcome);

struct FetchResult {
    FetchOutcome outcome = FetchOutcome::Success;
    ResponseHeader header;
    uint64_t contentBytes = 0;  // content bytes handed to the handler
    std::string detail;         // what went wrong, for anything but Success and ErrorResponse
};

class ResponseHandler {
  public:
    virtual ~ResponseHandler() = default;
    // Called once, when a well-formed header has arrived, before any content.
    virtual void OnHeader(const ResponseHeader& /*header*/) {}
    virtual void OnContent(const char* data, size_t size) = 0;
};

class ResponseReader {
  public:
    // Bounds the header: the service's responses are a few dozen bytes.
    static constexpr uint32_t kMaxHeaderSize = 1 << 20;
    static constexpr size_t kChunkSize = 64 * 1024;

    // timeoutMs bounds each wait for data (0: no bound).
    ResponseReader(UnixStream& stream, ResponseHandler& handler, int timeoutMs)
        : stream(stream), handler(handler), timeoutMs(timeoutMs) {}

    FetchResult Read();

  private:
    bool ReadHeader(FetchResult& result);
    bool ParseHeader(const std::string& fields, FetchResult& result);
    bool ReadContent(FetchResult& result, std::string& buffer);
    void ExpectEnd(FetchResult& result, std::string& buffer);

    UnixStream& stream;
    ResponseHandler& handler;
    int timeoutMs;
};

}  // namespace Tessary::Client
