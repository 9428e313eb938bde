/*
 * Builds the fetch request a load client sends, once, at construction, and decides from the bytes
 * received so far whether a response head is complete. ParseHead reads a big-endian 32-bit length
 * word and waits with NeedMore until the whole DataMap behind it has arrived. It returns Invalid,
 * with a text in error, for a map that does not parse, a missing or nonzero error code, or a
 * missing or negative contentSize. Otherwise it returns Complete with the head's length and the
 * count of content bytes that follow it.
 */
#include "bench/load/tessadProtocol.h"

#include "client/lib/request.h"
#include "lib/dataMap/dataMapHolder.h"
#include "lib/protocol/protocol.h"

namespace Tessary::Bench {
namespace {

// Protocol here is the load generator's interface; the wire facts live in Tessary::Protocol.
namespace Wire = Tessary::Protocol;
using Wire::kFrameLengthSize;

// Appends the service's message only when the map holds one; the message is appended by its
// length, since it need not end in a NUL.
std::string ErrorText(const DataMapHolder& map, int64_t errorCode) {
    std::string text = "service answered error " + std::to_string(errorCode);
    const char* message = nullptr;
    uint32_t length = 0;
    if (map.GetString(Wire::kFieldErrorMessage, message, length) == DmSuccess) {
        text.append(": ").append(message, length);
    }
    return text;
}

}  // namespace

// Encodes the request once, with empty deny rules, so that Request() hands out the same bytes for
// every send.
TessadProtocol::TessadProtocol(const std::string& resource, const std::string& grantRules)
    : request(Client::EncodeFetchRequest({resource, grantRules, {}})) {}

HeadStatus TessadProtocol::ParseHead(std::string_view received, ResponseHead& head,
                                     std::string& error) const {
    if (received.size() < kFrameLengthSize) {
        return HeadStatus::NeedMore;
    }
    uint32_t fieldsLength = Wire::ReadBigEndian32(received.data());
    // Subtracting only after the first check keeps this from wrapping; a length word of 100 with
    // 60 bytes received after it means wait for more.
    if (received.size() - kFrameLengthSize < fieldsLength) {
        return HeadStatus::NeedMore;
    }
    DataMapHolder map(received.data() + kFrameLengthSize, fieldsLength);
    int64_t errorCode = 0;
    int64_t contentSize = 0;
    if (map.InitResult() != DmSuccess) {
        error = "response DataMap does not parse: result " + std::to_string(map.InitResult());
        return HeadStatus::Invalid;
    }
    if (map.GetInt64(Wire::kFieldErrorCode, errorCode) != DmSuccess) {
        error = "response DataMap without errorCode";
        return HeadStatus::Invalid;
    }
    if (errorCode != Wire::kErrorNone) {
        error = ErrorText(map, errorCode);
        return HeadStatus::Invalid;
    }
    // A negative size is refused here, before the cast to unsigned below would turn it into a huge
    // content length.
    if (map.GetInt64(Wire::kFieldContentSize, contentSize) != DmSuccess || contentSize < 0) {
        error = "response DataMap without a valid contentSize";
        return HeadStatus::Invalid;
    }
    // The head covers the length word and the map, so content starts right after it: with
    // fieldsLength 20 the head is the word plus 20 bytes.
    head.headLength = kFrameLengthSize + fieldsLength;
    head.contentLength = static_cast<uint64_t>(contentSize);
    return HeadStatus::Complete;
}

}  // namespace Tessary::Bench
