#include "bench/load/protocol.h"

#include <stdexcept>

#include "bench/load/httpProtocol.h"
#include "bench/load/tessadProtocol.h"

namespace Tessary::Bench {

std::unique_ptr<Protocol> MakeProtocol(std::string_view name, const std::string& resource) {
    if (name == TessadProtocol::kName) {
        return std::make_unique<TessadProtocol>(resource);
    }
    if (name == HttpProtocol::kName) {
        return std::make_unique<HttpProtocol>(resource);
    }
    throw std::invalid_argument("unknown protocol: " + std::string(name));
}

}  // namespace Tessary::Bench
