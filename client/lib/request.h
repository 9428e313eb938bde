// What a client sends: one fetch request, encoded as a length-prefixed DataMap.
#pragma once

#include <cstdint>
#include <string>

#include "lib/protocol/protocol.h"

namespace Tessary::Client {

// The protocol's field ids and command under the client's own names.
using enum Protocol::RequestField;
using enum Protocol::ResponseField;
using Protocol::kCommandFetch;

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
