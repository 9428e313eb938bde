/*
 * Parses a response incrementally with a state machine. Length and Header gather the length word
 * and then the header's fields into frame. ParseHeader decodes them and calls the handler, Content
 * passes bytes straight to the handler up to contentSize, and End accepts only the end of the
 * stream. Feed, EndOfStream and Stopped all move the state; Fail records the outcome and detail
 * and goes to Done, after which input is ignored. Wanted lets a reader ask for no more than the
 * current part needs.
 */
#include "client/lib/responseParser.h"

#include <algorithm>

#include "client/lib/request.h"
#include "lib/dataMap/dataMapHolder.h"

namespace Tessary::Client {
namespace {

// DmNotFound leaves an optional field unset; any other failure means the field is malformed.
bool GetOptionalInt64(const DataMapHolder& map, uint32_t id, int64_t& value) {
    int32_t found = map.GetInt64(id, value);
    // DmNotFound leaves value as it was, so an absent contentSize keeps its -1.
    return found == DmSuccess || found == DmNotFound;
}

bool GetOptionalString(const DataMapHolder& map, uint32_t id, std::string& value) {
    const char* bytes = nullptr;
    uint32_t length = 0;
    int32_t found = map.GetString(id, bytes, length);
    if (found == DmSuccess) {
        value.assign(bytes, length);
    }
    return found == DmSuccess || found == DmNotFound;
}

}  // namespace

const char* OutcomeName(FetchOutcome outcome) {
    switch (outcome) {
        case FetchOutcome::Success:
            return "success";
        case FetchOutcome::ErrorResponse:
            return "error-response";
        case FetchOutcome::ClosedWithoutResponse:
            return "closed-without-response";
        case FetchOutcome::TruncatedContent:
            return "truncated-content";
        case FetchOutcome::ProtocolViolation:
            return "protocol-violation";
        case FetchOutcome::ConnectFailed:
            return "connect-failed";
        case FetchOutcome::IoError:
            return "io-error";
        case FetchOutcome::TimedOut:
            return "timed-out";
        case FetchOutcome::HandlerStopped:
            return "handler-stopped";
    }
    // Reached only for a value outside the enum.
    return "unknown";
}

void ResponseParser::Feed(std::string_view bytes) {
    // Each pass consumes bytes or ends in Done; bytes left over after a Fail are dropped.
    while (!bytes.empty() && state != State::Done) {
        switch (state) {
            case State::Length:
            case State::Header:
                bytes.remove_prefix(TakeFrame(bytes));
                break;
            case State::Content:
                TakeContent(bytes);
                break;
            case State::End:
                // Any byte after a complete response is a violation, even after an error header,
                // and it replaces ErrorResponse as the outcome.
                Fail(FetchOutcome::ProtocolViolation,
                     std::to_string(bytes.size()) +
                         " unexpected bytes after the end of the response");
                break;
            case State::Done:
                break;
        }
    }
}

size_t ResponseParser::TakeFrame(std::string_view& bytes) {
    size_t target = state == State::Length ? Protocol::kFrameLengthSize
                                           : Protocol::kFrameLengthSize + headerLength;
    // Takes only what completes the current target, so a piece spanning the length word and the
    // header is split over two passes of Feed.
    size_t taken = std::min(bytes.size(), target - frame.size());
    frame.append(bytes.data(), taken);
    if (frame.size() < target) {
        return taken;
    }
    if (state == State::Length) {
        headerLength = Protocol::ReadBigEndian32(frame.data());
        // The limit is checked before any header bytes are gathered, so a corrupt length cannot
        // make frame grow past it.
        if (headerLength > kMaxHeaderSize) {
            Fail(FetchOutcome::ProtocolViolation, "response header of " +
                                                      std::to_string(headerLength) +
                                                      " bytes is implausibly large");
        } else {
            state = State::Header;
        }
        // A header of no fields is complete at once; it fails below for lack of errorCode.
        if (state == State::Header && headerLength == 0) {
            ParseHeader();
        }
        return taken;
    }
    ParseHeader();
    return taken;
}

void ResponseParser::ParseHeader() {
    std::string_view fields = std::string_view(frame).substr(Protocol::kFrameLengthSize);
    // The DataMap is given only the fields, without the length word in front of them.
    DataMapHolder map(fields.data(), static_cast<uint32_t>(fields.size()));
    if (map.InitResult() != DmSuccess) {
        return Fail(
            FetchOutcome::ProtocolViolation,
            "response header does not parse: DataMap result " + std::to_string(map.InitResult()));
    }
    ResponseHeader& header = result.header;
    int32_t found = map.GetInt64(kFieldErrorCode, header.errorCode);
    if (found != DmSuccess) {
        return Fail(FetchOutcome::ProtocolViolation,
                    "response header has no errorCode: DataMap result " + std::to_string(found));
    }
    if (!GetOptionalString(map, kFieldErrorMessage, header.errorMessage)) {
        return Fail(FetchOutcome::ProtocolViolation, "errorMessage is not a string");
    }
    if (!GetOptionalInt64(map, kFieldContentSize, header.contentSize)) {
        return Fail(FetchOutcome::ProtocolViolation, "contentSize is not an int64");
    }
    // An error response needs no contentSize; a successful one must carry one of zero or more.
    bool success = header.errorCode == Protocol::kErrorNone;
    if (success && header.contentSize < 0) {
        return Fail(FetchOutcome::ProtocolViolation,
                    "successful response without a valid contentSize");
    }
    frame.clear();
    // OnHeader runs only for a header that passed every check, and before the outcome is marked
    // ErrorResponse.
    handler.OnHeader(header);
    if (!success) {
        result.outcome = FetchOutcome::ErrorResponse;
    }
    // For example, errorCode 0 with contentSize 0 goes straight to End, and an error header goes
    // to End whatever its contentSize says.
    state = success && header.contentSize > 0 ? State::Content : State::End;
}

void ResponseParser::TakeContent(std::string_view& bytes) {
    auto expected = static_cast<uint64_t>(result.header.contentSize);
    // Never takes past contentSize, so bytes after the content stay in the view for the End state
    // to reject.
    size_t taken =
        static_cast<size_t>(std::min<uint64_t>(bytes.size(), expected - result.contentBytes));
    handler.OnContent(bytes.data(), taken);
    result.contentBytes += taken;
    bytes.remove_prefix(taken);
    // Checked after every chunk, including the last, so a stop after the final byte still ends as
    // HandlerStopped.
    if (auto reason = handler.StopReason()) {
        return Fail(FetchOutcome::HandlerStopped, *reason);
    }
    if (result.contentBytes == expected) {
        state = State::End;
    }
}

size_t ResponseParser::Wanted(size_t capacity) const {
    switch (state) {
        case State::Length:
        case State::Header:
            return std::min<size_t>(capacity, Protocol::kFrameLengthSize +
                                                  (state == State::Header ? headerLength : 0) -
                                                  frame.size());
        case State::Content:
            // For example, contentSize 100000 with 70000 delivered and a capacity of 65536 asks
            // for 30000.
            return static_cast<size_t>(std::min<uint64_t>(
                capacity, static_cast<uint64_t>(result.header.contentSize) - result.contentBytes));
        case State::End:
        case State::Done:
            break;
    }
    // After the content the whole capacity is offered, so a read can return the end of stream or
    // surplus bytes.
    return capacity;
}

void ResponseParser::EndOfStream(const IoResult& io) {
    switch (state) {
        case State::Length:
            // Only a stream that ended before any byte is ClosedWithoutResponse; a partial length
            // word falls through to ProtocolViolation.
            if (frame.empty()) {
                return Fail(FetchOutcome::ClosedWithoutResponse, "no response: " + io.Describe());
            }
            [[fallthrough]];
        case State::Header:
            return Fail(FetchOutcome::ProtocolViolation, Position() + ": " + io.Describe());
        case State::Content:
            return Fail(FetchOutcome::TruncatedContent, Position() + ": " + io.Describe());
        case State::End:
            // The outcome already set, Success or ErrorResponse, is kept.
            state = State::Done;
            return;
        case State::Done:
            return;
    }
}

void ResponseParser::Stopped(const IoResult& io) {
    // An outcome already decided is not replaced by a later failure or time-out.
    if (state == State::Done) {
        return;
    }
    Fail(io.status == IoStatus::TimedOut ? FetchOutcome::TimedOut : FetchOutcome::IoError,
         Position() + ": " + io.Describe());
}

std::string ResponseParser::Position() const {
    switch (state) {
        case State::Length:
            return "reading the response length";
        case State::Header:
            return "reading the response header";
        case State::Content:
            return "after " + std::to_string(result.contentBytes) + " of " +
                   std::to_string(result.header.contentSize) + " content bytes";
        case State::End:
        case State::Done:
            break;
    }
    return "waiting for the end of the stream";
}

void ResponseParser::Fail(FetchOutcome outcome, std::string detail) {
    result.outcome = outcome;
    result.detail = std::move(detail);
    state = State::Done;
}

}  // namespace Tessary::Client
