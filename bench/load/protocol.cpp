/*
 * Chooses the Protocol implementation by name and builds it for one resource. Grant rules pass to
 * tessad, and for http any non-empty rules are refused, since that request carries none.
 */
#include "bench/load/protocol.h"

#include <stdexcept>

#include "bench/load/httpProtocol.h"
#include "bench/load/tessadProtocol.h"

namespace Tessary::Bench {

std::unique_ptr<Protocol> MakeProtocol(std::string_view name, const std::string& resource,
                                       const std::string& grantRules) {
    if (name == TessadProtocol::kName) {
        return std::make_unique<TessadProtocol>(resource, grantRules);
    }
    if (name == HttpProtocol::kName) {
        if (!grantRules.empty())
            throw std::invalid_argument("the http protocol has no grant rules");
        return std::make_unique<HttpProtocol>(resource);
    }
    throw std::invalid_argument("unknown protocol: " + std::string(name));
}

}  // namespace Tessary::Bench
