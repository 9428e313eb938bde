#include "service/status/statistics.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "lib/protocol/protocol.h"

namespace Tessary::Statistics {
namespace {

constexpr size_t kOutcomes = static_cast<size_t>(Outcome::kCount);
constexpr size_t kBuckets = kDurationBoundsUs.size() + 1;

struct alignas(std::hardware_destructive_interference_size) Counter {
    std::atomic<uint64_t> value{0};

    void Add(uint64_t amount) { value.fetch_add(amount, std::memory_order_relaxed); }
    uint64_t Get() const { return value.load(std::memory_order_relaxed); }
};

// One outcome's buckets share lines: a request adds to one bucket and the sum, and requests
// of one outcome already share that outcome's counter.
struct alignas(std::hardware_destructive_interference_size) DurationCounters {
    std::array<std::atomic<uint64_t>, kBuckets> buckets{};
    std::atomic<uint64_t> sumUs{0};
};

std::array<Counter, kOutcomes> requestCounters;
std::array<Counter, static_cast<size_t>(Source::kCount)> bytesCounters;
std::array<Counter, static_cast<size_t>(CacheEvent::kCount)> cacheCounters;
std::array<DurationCounters, kOutcomes> durationCounters;
Counter reloadsSucceededCounter;
Counter reloadsRefusedCounter;

size_t BucketOf(int64_t microseconds) {
    return static_cast<size_t>(
        std::lower_bound(kDurationBoundsUs.begin(), kDurationBoundsUs.end(), microseconds) -
        kDurationBoundsUs.begin());
}

}  // namespace

uint64_t Histogram::Count() const {
    uint64_t total = 0;
    for (uint64_t bucket : buckets)
        total += bucket;
    return total;
}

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

void CountResponse(bool hadContent, bool complete, bool fromCache, uint64_t contentBytes) {
    if (contentBytes > 0)
        bytesCounters[static_cast<size_t>(fromCache ? Source::kCache : Source::kRepository)].Add(
            contentBytes);
    if (!hadContent)
        return;
    if (!complete) {
        Count(Outcome::kEndedShort);
    } else {
        Count(fromCache ? Outcome::kServedFromCache : Outcome::kServedFromDatastore);
    }
}

void CountCache(CacheEvent event) {
    cacheCounters[static_cast<size_t>(event)].Add(1);
}

void CountReload(bool succeeded) {
    (succeeded ? reloadsSucceededCounter : reloadsRefusedCounter).Add(1);
}

void ObserveDuration(Outcome outcome, std::chrono::microseconds duration) {
    int64_t microseconds = std::max<int64_t>(duration.count(), 0);
    DurationCounters& counters = durationCounters[static_cast<size_t>(outcome)];
    counters.buckets[BucketOf(microseconds)].fetch_add(1, std::memory_order_relaxed);
    counters.sumUs.fetch_add(static_cast<uint64_t>(microseconds), std::memory_order_relaxed);
}

Counters Read() {
    Counters counters;
    for (size_t i = 0; i < kOutcomes; ++i) {
        counters.requests[i] = requestCounters[i].Get();
        const DurationCounters& source = durationCounters[i];
        Histogram& histogram = counters.durations[i];
        for (size_t b = 0; b < kBuckets; ++b)
            histogram.buckets[b] = source.buckets[b].load(std::memory_order_relaxed);
        histogram.sumUs = source.sumUs.load(std::memory_order_relaxed);
    }
    for (size_t i = 0; i < bytesCounters.size(); ++i) {
        counters.bytesBySource[i] = bytesCounters[i].Get();
        counters.bytesSent += counters.bytesBySource[i];
    }
    for (size_t i = 0; i < cacheCounters.size(); ++i)
        counters.cache[i] = cacheCounters[i].Get();
    counters.reloadsSucceeded = reloadsSucceededCounter.Get();
    counters.reloadsRefused = reloadsRefusedCounter.Get();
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
        case Outcome::kEndedShort:
            return "ended_short";
        case Outcome::kCount:
            break;
    }
    return "unknown";
}

const char* SourceName(Source source) {
    return source == Source::kCache ? "cache" : "repository";
}

}  // namespace Tessary::Statistics
