// The service's own protocol: a length-prefixed fetch request; a length-prefixed response
// DataMap, contentSize bytes of content, end of stream.
#pragma once

#include "bench/load/protocol.h"

namespace Tessary::Bench {

class TessadProtocol : public Protocol {
  public:
    static constexpr std::string_view kName = "tessad";

    TessadProtocol(const std::string& resource, const std::string& grantRules);

    std::string_view Name() const override { return kName; }
    std::string_view Request() const override { return request; }
    HeadStatus ParseHead(std::string_view received, ResponseHead& head,
                         std::string& error) const override;

  private:
    std::string request;
};

}  // namespace Tessary::Bench
