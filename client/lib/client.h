// Client side of the service's socket protocol: one connection, one fetch request, one
// response. Fetch is the whole exchange, blocking its thread; fetchExchange.h drives the same
// exchange from an event loop; request.h, responseParser.h and unixStream.h hold the pieces they
// are made of, for callers that drive a connection themselves.
#pragma once

#include <string>

#include "client/lib/request.h"
#include "client/lib/responseReader.h"
#include "client/lib/unixStream.h"

namespace Tessary::Client {

struct FetchOptions {
    int timeoutMs = 600000;  // per wait for the socket (connect, each write, each read); 0 = none
};

// Connects to socketPath, sends the request and reads the response, streaming its content to
// the handler. The outcome says how the exchange ended; it never throws for anything the
// service or the connection does (see EncodeFetchRequest for what the request itself may throw).
FetchResult Fetch(const std::string& socketPath, const FetchRequest& request,
                  ResponseHandler& handler, const FetchOptions& options = {});

}  // namespace Tessary::Client
