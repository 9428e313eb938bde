#include "bench/load/tessadProtocol.h"

#include "client/lib/request.h"
#include "lib/dataMap/dataMapHolder.h"

namespace Tessary::Bench {
namespace {

constexpr size_t kLengthWordSize = 4;

uint32_t ReadBigEndian32(const char* bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
           static_cast<uint32_t>(b[2]) << 8 | static_cast<uint32_t>(b[3]);
}

std::string ErrorText(const DataMapHolder& map, int64_t errorCode) {
    std::string text = "service answered error " + std::to_string(errorCode);
    const char* message = nullptr;
    uint32_t length = 0;
    if (map.GetString(Client::kFieldErrorMessage, message, length) == DmSuccess) {
        text.append(": ").append(message, length);
    }
    return text;
}

}  // namespace

TessadProtocol::TessadProtocol(const std::string& resource)
    : request(Client::EncodeFetchRequest({resource, {}, {}})) {}

HeadStatus TessadProtocol::ParseHead(std::string_view received, ResponseHead& head,
                                     std::string& error) const {
    if (received.size() < kLengthWordSize) {
        return HeadStatus::NeedMore;
    }
    uint32_t fieldsLength = ReadBigEndian32(received.data());
    if (received.size() - kLengthWordSize < fieldsLength) {
        return HeadStatus::NeedMore;
    }
    DataMapHolder map(received.data() + kLengthWordSize, fieldsLength);
    int64_t errorCode = 0;
    int64_t contentSize = 0;
    if (map.InitResult() != DmSuccess) {
        error = "response DataMap does not parse: result " + std::to_string(map.InitResult());
        return HeadStatus::Invalid;
    }
    if (map.GetInt64(Client::kFieldErrorCode, errorCode) != DmSuccess) {
        error = "response DataMap without errorCode";
        return HeadStatus::Invalid;
    }
    if (errorCode != 0) {
        error = ErrorText(map, errorCode);
        return HeadStatus::Invalid;
    }
    if (map.GetInt64(Client::kFieldContentSize, contentSize) != DmSuccess || contentSize < 0) {
        error = "response DataMap without a valid contentSize";
        return HeadStatus::Invalid;
    }
    head.headLength = kLengthWordSize + fieldsLength;
    head.contentLength = static_cast<uint64_t>(contentSize);
    return HeadStatus::Complete;
}

}  // namespace Tessary::Bench
