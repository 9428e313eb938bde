// What a client sends: one fetch request, encoded as a length-prefixed DataMap.
#pragma once

#include <cstdint>
#include <string>

namespace Tessary::Client {

// Request fields.
constexpr uint32_t kFieldCommand = 1;
constexpr uint32_t kFieldResource = 2;
constexpr uint32_t kFieldGrantRules = 103;
constexpr uint32_t kFieldDenyRules = 104;

// Response fields.
constexpr uint32_t kFieldErrorCode = 1;
constexpr uint32_t kFieldContentSize = 2;
constexpr uint32_t kFieldErrorMessage = 105;

constexpr int64_t kCommandFetch = 1;

// An empty string is left out of the request: a zero-length string field cannot be parsed, and
// one would make the service reject the whole request. Absent rules mean no rules.
struct FetchRequest {
    std::string resource;
    std::string grantRules;
    std::string denyRules;
};

// The bytes to send: a 4-byte big-endian length, then the DataMap's fields. Throws
// std::length_error for a string the encoding cannot carry (2 GiB or more) and
// std::bad_alloc when memory runs out.
std::string EncodeFetchRequest(const FetchRequest& request);

}  // namespace Tessary::Client
