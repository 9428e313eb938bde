// The service's answer to one request, taken in as its bytes arrive, whatever their pieces:
// a length-prefixed DataMap, then (on success) exactly contentSize bytes, then end of stream.
// Content goes to a handler chunk by chunk and is never held whole. The parser does no I/O, so
// a blocking reader and a non-blocking exchange share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
    // The handler refused the content (it could not keep it); the exchange was abandoned.
    HandlerStopped,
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
    // Asked after each OnContent: a handler that could not keep the content says why, and the
    // exchange stops with HandlerStopped.
    virtual std::optional<std::string> StopReason() const { return std::nullopt; }
};

// Called by one thread at a time (the one driving the exchange).
class ResponseParser {
  public:
    // Bounds the header: the service's responses are a few dozen bytes.
    static constexpr uint32_t kMaxHeaderSize = 1 << 20;

    explicit ResponseParser(ResponseHandler& handler) : handler(handler) {}

    // Takes bytes as they came. Once the outcome is decided (Done), further bytes are refused.
    void Feed(std::string_view bytes);
    // The stream ended (or was reset: io says how).
    void EndOfStream(const IoResult& io);
    // Reading failed or timed out; the outcome says so, with the part of the response it
    // happened in.
    void Stopped(const IoResult& io);

    bool Done() const { return state == State::Done; }
    // How much the next read may ask for without reading past the response's content.
    size_t Wanted(size_t capacity) const;
    const FetchResult& Result() const { return result; }
    FetchResult& Result() { return result; }

  private:
    enum class State { Length, Header, Content, End, Done };

    size_t TakeFrame(std::string_view& bytes);
    void TakeContent(std::string_view& bytes);
    void ParseHeader();
    void Fail(FetchOutcome outcome, std::string detail);
    std::string Position() const;

    ResponseHandler& handler;
    State state = State::Length;
    std::string frame;  // the length word, then the header's fields
    uint32_t headerLength = 0;
    FetchResult result;
};

}  // namespace Tessary::Client
