// What the load generator needs to know of a protocol: the bytes of its one request, and where
// the head of a response ends and how much content must follow it before the end of stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Tessary::Bench {

struct ResponseHead {
    size_t headLength = 0;       // bytes of the head at the start of the response
    uint64_t contentLength = 0;  // bytes that follow the head, then the stream must end
};

enum class HeadStatus { NeedMore, Complete, Invalid };

class Protocol {
  public:
    virtual ~Protocol() = default;

    virtual std::string_view Name() const = 0;
    virtual std::string_view Request() const = 0;

    // Looks at the bytes received so far, which start at the response's first byte. Complete
    // fills head; Invalid says why in error (a refusal counts as invalid: the load generator
    // only asks for resources that exist).
    virtual HeadStatus ParseHead(std::string_view received, ResponseHead& head,
                                 std::string& error) const = 0;
};

// "tessad" or "http"; throws std::invalid_argument for any other name, and for grant rules with
// a protocol that has none.
std::unique_ptr<Protocol> MakeProtocol(std::string_view name, const std::string& resource,
                                       const std::string& grantRules = {});

}  // namespace Tessary::Bench
