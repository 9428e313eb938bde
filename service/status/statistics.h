// Counters of what the service has done since it started, read by the status server. Every
// request touches them, so counting is one relaxed atomic add on a cache line of its own: two
// workers counting at once never fight over a line, and a reader sees each counter on its own
// (the set is not one consistent snapshot, which no operator needs).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Tessary::Statistics {

// How each request ended, counted when it is decided. A missing resource counts as not found
// as soon as it is known, and once more as dropped if its delayed answer is given up later.
enum class Outcome : size_t {
    kServedFromCache,
    kServedFromDatastore,
    kRefused,    // the access rules denied it
    kNotFound,   // answered after a delay
    kDropped,    // no answer: a service-side failure, or a delayed answer given up
    kMalformed,  // not a well-formed fetch request: the connection was closed
    kCount,
};

void Count(Outcome outcome);
// A failure with this error number, as the client will see it (or not see it).
void CountFailure(uint32_t errorNumber);
// A request that had content to send, when it goes: complete or not, the bytes it sent.
void CountResponse(bool complete, bool fromCache, uint64_t contentBytes);

struct Counters {
    std::array<uint64_t, static_cast<size_t>(Outcome::kCount)> requests{};
    uint64_t bytesSent = 0;

    uint64_t Of(Outcome outcome) const { return requests[static_cast<size_t>(outcome)]; }
};

Counters Read();
// The name the status document gives the outcome.
const char* OutcomeName(Outcome outcome);

}  // namespace Tessary::Statistics
