#include "client/lib/responseReader.h"

#include <algorithm>
#include <string_view>

#include "client/lib/request.h"
#include "lib/dataMap/dataMapHolder.h"

namespace Tessary::Client {
namespace {

// Records a failed outcome; returns false so that callers can stop in one statement.
bool Fail(FetchResult& result, FetchOutcome outcome, std::string detail) {
    result.outcome = outcome;
    result.detail = std::move(detail);
    return false;
}

// A read that did not deliver what was asked for, during the given part of the response.
bool FailRead(FetchResult& result, const IoResult& io, FetchOutcome onEndOfStream,
              std::string_view during) {
    FetchOutcome outcome = io.status == IoStatus::EndOfStream ? onEndOfStream
                           : io.status == IoStatus::TimedOut  ? FetchOutcome::TimedOut
                                                              : FetchOutcome::IoError;
    return Fail(result, outcome, std::string(during) + ": " + io.Describe());
}

// DmNotFound leaves an optional field unset; any other failure means the field is malformed.
bool GetOptionalInt64(const DataMapHolder& map, uint32_t id, int64_t& value) {
    int32_t found = map.GetInt64(id, value);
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
    }
    return "unknown";
}

FetchResult ResponseReader::Read() {
    FetchResult result;
    if (!ReadHeader(result)) {
        return result;
    }
    handler.OnHeader(result.header);
    std::string buffer(kChunkSize, '\0');
    if (result.header.errorCode != Protocol::kErrorNone) {
        result.outcome = FetchOutcome::ErrorResponse;
    } else if (!ReadContent(result, buffer)) {
        return result;
    }
    ExpectEnd(result, buffer);
    return result;
}

bool ResponseReader::ReadHeader(FetchResult& result) {
    char lengthWord[Protocol::kFrameLengthSize];
    IoResult io = stream.ReadFull(lengthWord, sizeof lengthWord, timeoutMs);
    if (io.status == IoStatus::EndOfStream && io.bytes == 0) {
        return Fail(result, FetchOutcome::ClosedWithoutResponse, "no response: " + io.Describe());
    }
    if (io.status != IoStatus::Ok) {
        return FailRead(result, io, FetchOutcome::ProtocolViolation, "reading the response length");
    }
    uint32_t length = Protocol::ReadBigEndian32(lengthWord);
    if (length > kMaxHeaderSize) {
        return Fail(result, FetchOutcome::ProtocolViolation,
                    "response header of " + std::to_string(length) + " bytes is implausibly large");
    }
    std::string fields(length, '\0');
    io = stream.ReadFull(fields.data(), length, timeoutMs);
    if (io.status != IoStatus::Ok) {
        return FailRead(result, io, FetchOutcome::ProtocolViolation, "reading the response header");
    }
    return ParseHeader(fields, result);
}

bool ResponseReader::ParseHeader(const std::string& fields, FetchResult& result) {
    DataMapHolder map(fields.data(), static_cast<uint32_t>(fields.size()));
    if (map.InitResult() != DmSuccess) {
        return Fail(
            result, FetchOutcome::ProtocolViolation,
            "response header does not parse: DataMap result " + std::to_string(map.InitResult()));
    }
    ResponseHeader& header = result.header;
    int32_t found = map.GetInt64(kFieldErrorCode, header.errorCode);
    if (found != DmSuccess) {
        return Fail(result, FetchOutcome::ProtocolViolation,
                    "response header has no errorCode: DataMap result " + std::to_string(found));
    }
    if (!GetOptionalString(map, kFieldErrorMessage, header.errorMessage)) {
        return Fail(result, FetchOutcome::ProtocolViolation, "errorMessage is not a string");
    }
    if (!GetOptionalInt64(map, kFieldContentSize, header.contentSize)) {
        return Fail(result, FetchOutcome::ProtocolViolation, "contentSize is not an int64");
    }
    if (header.errorCode == Protocol::kErrorNone && header.contentSize < 0) {
        return Fail(result, FetchOutcome::ProtocolViolation,
                    "successful response without a valid contentSize");
    }
    return true;
}

bool ResponseReader::ReadContent(FetchResult& result, std::string& buffer) {
    auto expected = static_cast<uint64_t>(result.header.contentSize);
    while (result.contentBytes < expected) {
        size_t wanted =
            static_cast<size_t>(std::min<uint64_t>(buffer.size(), expected - result.contentBytes));
        IoResult io = stream.ReadSome(buffer.data(), wanted, timeoutMs);
        if (io.status != IoStatus::Ok) {
            return FailRead(result, io, FetchOutcome::TruncatedContent,
                            "after " + std::to_string(result.contentBytes) + " of " +
                                std::to_string(expected) + " content bytes");
        }
        handler.OnContent(buffer.data(), io.bytes);
        result.contentBytes += io.bytes;
    }
    return true;
}

void ResponseReader::ExpectEnd(FetchResult& result, std::string& buffer) {
    IoResult io = stream.ReadSome(buffer.data(), buffer.size(), timeoutMs);
    if (io.status == IoStatus::Ok) {
        Fail(result, FetchOutcome::ProtocolViolation,
             std::to_string(io.bytes) + " unexpected bytes after the end of the response");
    } else if (io.status != IoStatus::EndOfStream) {
        FailRead(result, io, FetchOutcome::ProtocolViolation, "waiting for the end of the stream");
    }
}

}  // namespace Tessary::Client
