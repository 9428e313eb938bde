#include <poll.h>

#include "client/lib/client.h"
#include "client/lib/fetchExchange.h"

namespace Tessary::Client {

FetchResult Fetch(const std::string& socketPath, const FetchRequest& request,
                  ResponseHandler& handler, const FetchOptions& options) {
    FetchExchange exchange(socketPath, EncodeFetchRequest(request), handler, options.timeoutMs);
    while (!exchange.Done()) {
        pollfd entry{exchange.Descriptor(), exchange.Events(), 0};
        // A failed or interrupted wait only means Continue finds nothing to do; it still
        // notices the time-out.
        ::poll(&entry, 1, exchange.WaitMs());
        exchange.Continue();
    }
    return std::move(exchange.Result());
}

}  // namespace Tessary::Client
