// One request's account from the accept of its connection to its end: when it ends, its
// response time is counted under its outcome and the access log gets its line. The dispatcher
// makes it at accept and hands it to the request it builds; the one thread that holds the
// connection at a time uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/plinth/stream.h"
#include "service/status/statistics.h"

namespace Tessary {

class RequestRecord {
  public:
    RequestRecord() : accepted(std::chrono::steady_clock::now()) {}

    // Call before the stream is closed: the peer's credentials are read from it.
    void Finish(const Plinth::System::Stream& stream, std::string_view path,
                Statistics::Outcome outcome, uint64_t bytes) const;

  private:
    std::chrono::steady_clock::time_point accepted;
};

// How a request that was read whole ended: its error number, whether its answer was begun
// (an answer to a missing resource that was given up never is), whether its content went out
// whole, and from where.
Statistics::Outcome EndedAs(uint32_t error, bool answered, bool complete, bool fromCache);

}  // namespace Tessary
