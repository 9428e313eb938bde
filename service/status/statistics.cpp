#include "service/status/statistics.h"

#include <atomic>
#include <new>

#include "lib/protocol/protocol.h"

namespace Tessary::Statistics {
namespace {

constexpr size_t kOutcomes = static_cast<size_t>(Outcome::kCount);

struct alignas(std::hardware_destructive_interference_size) Counter {
    std::atomic<uint64_t> value{0};

    void Add(uint64_t amount) { value.fetch_add(amount, std::memory_order_relaxed); }
    uint64_t Get() const { return value.load(std::memory_order_relaxed); }
};

std::array<Counter, kOutcomes> requestCounters;
Counter bytesSentCounter;

}  // namespace

void Count(Outcome outcome) {
    requestCounters[static_cast<size_t>(outcome)].Add(1);
}

void CountFailure(uint32_t errorNumber) {
    switch (errorNumber) {
        case Protocol::kErrorAccessDenied:
            Count(Outcome::kRefused);
            return;
        case Protocol::kErrorNotFound:
            Count(Outcome::kNotFound);
            return;
        default:
            // Every other error is above the last one a client is answered with.
            Count(Outcome::kDropped);
    }
}

void CountResponse(bool complete, bool fromCache, uint64_t contentBytes) {
    if (contentBytes > 0)
        bytesSentCounter.Add(contentBytes);
    if (complete)
        Count(fromCache ? Outcome::kServedFromCache : Outcome::kServedFromDatastore);
}

Counters Read() {
    Counters counters;
    for (size_t i = 0; i < kOutcomes; ++i)
        counters.requests[i] = requestCounters[i].Get();
    counters.bytesSent = bytesSentCounter.Get();
    return counters;
}

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::kServedFromCache:
            return "served_from_cache";
        case Outcome::kServedFromDatastore:
            return "served_from_datastore";
        case Outcome::kRefused:
            return "refused";
        case Outcome::kNotFound:
            return "not_found";
        case Outcome::kDropped:
            return "dropped";
        case Outcome::kMalformed:
            return "malformed";
        case Outcome::kCount:
            break;
    }
    return "unknown";
}

}  // namespace Tessary::Statistics
