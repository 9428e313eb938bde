// Responses as the service writes them, and a handler that keeps what it is given.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "client/lib/request.h"
#include "client/lib/responseReader.h"
#include "lib/dataMap/dataMapHolder.h"

namespace Tessary::Client {

// The serialized response DataMap, length word included.
inline std::string ResponseHeaderBytes(std::optional<int64_t> errorCode,
                                       std::optional<int64_t> contentSize = std::nullopt,
                                       const std::string& errorMessage = "") {
    // Each field is set only when its argument is given, so passing nullopt leaves that field out
    // of the map; this is how the reader tests build headers that lack errorCode or contentSize.
    // An empty message adds no field at all.
    DataMapHolder map;
    if (errorCode) {
        EXPECT_EQ(map.SetInt64(kFieldErrorCode, *errorCode), DmSuccess);
    }
    if (contentSize) {
        EXPECT_EQ(map.SetInt64(kFieldContentSize, *contentSize), DmSuccess);
    }
    if (!errorMessage.empty()) {
        char* bytes = static_cast<char*>(std::malloc(errorMessage.size()));
        std::memcpy(bytes, errorMessage.data(), errorMessage.size());
        EXPECT_EQ(
            map.SetString(kFieldErrorMessage, bytes, static_cast<int32_t>(errorMessage.size())),
            DmSuccess);
    }
    char* buffer = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(map.Serialize(buffer, length), DmSuccess);
    // Serialize returns a buffer that is released with std::free once the returned string has
    // copied its length bytes.
    std::unique_ptr<char, decltype(&std::free)> owned(buffer, &std::free);
    return std::string(buffer, length);
}

// Content whose every byte depends on its position, so a lost or repeated chunk shows.
inline std::string PatternContent(size_t size) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        // The i / 251 term shifts the pattern every 251 bytes, so content repeated at a 256-byte
        // offset still differs: byte 0 is 0, while byte 256 is 1792 (exactly 7 × 256, so 0 modulo
        // 256) plus 1, which is 1.
        content[i] = static_cast<char>(i * 7 + i / 251);
    }
    return content;
}

class CollectingHandler : public ResponseHandler {
  public:
    // Content must never come before the header, and exactly one header must arrive.
    void OnHeader(const ResponseHeader& received) override {
        EXPECT_TRUE(content.empty()) << "header after content";
        ++headers;
        header = received;
    }
    void OnContent(const char* data, size_t size) override {
        EXPECT_EQ(headers, 1) << "content without a header";
        EXPECT_GT(size, 0u);
        // Each chunk must be non-empty and no larger than the reader's chunk size.
        EXPECT_LE(size, ResponseReader::kChunkSize);
        content.append(data, size);
    }

    int headers = 0;
    ResponseHeader header;
    std::string content;
};

}  // namespace Tessary::Client
