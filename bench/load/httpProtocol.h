// HTTP/1.0 GET without keep-alive, as a general web server is measured: one request per
// connection; the body is Content-Length bytes and the server closes after it.
#pragma once

#include "bench/load/protocol.h"

namespace Tessary::Bench {

class HttpProtocol : public Protocol {
  public:
    static constexpr std::string_view kName = "http";

    explicit HttpProtocol(const std::string& resource);

    std::string_view Name() const override { return kName; }
    std::string_view Request() const override { return request; }
    HeadStatus ParseHead(std::string_view received, ResponseHead& head,
                         std::string& error) const override;

  private:
    std::string request;
};

}  // namespace Tessary::Bench
