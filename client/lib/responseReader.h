// Reads the service's answer to one request from a blocking stream, through the parser that
// every client of the protocol shares.
#pragma once

#include <cstddef>

#include "client/lib/responseParser.h"
#include "client/lib/unixStream.h"

namespace Tessary::Client {

// Used by one thread at a time.
class ResponseReader {
  public:
    static constexpr uint32_t kMaxHeaderSize = ResponseParser::kMaxHeaderSize;
    static constexpr size_t kChunkSize = 64 * 1024;

    // timeoutMs bounds each wait for data (0: no bound).
    ResponseReader(UnixStream& stream, ResponseHandler& handler, int timeoutMs)
        : stream(stream), parser(handler), timeoutMs(timeoutMs) {}

    FetchResult Read();

  private:
    UnixStream& stream;
    ResponseParser parser;
    int timeoutMs;
};

}  // namespace Tessary::Client
