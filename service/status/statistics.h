// Counters of what the service has done since it started, read by the status server. Every
// request touches them, so each thread counts in a set of its own, on cache lines of its own: a
// count is one relaxed atomic add that no other worker fights over. A reader sums the sets and
// sees each counter on its own (the whole is not one consistent snapshot, which no operator
// needs). Any thread may call any of these functions at any time; none takes a lock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace Tessary::Statistics {

// How each request ended, counted when it is decided. A missing resource counts as not found
// as soon as it is known, and once more as dropped if its delayed answer is given up later.
enum class Outcome : size_t {
    kServedFromCache,
    kServedFromDatastore,
    kRefused,     // the access rules denied it
    kNotFound,    // answered after a delay
    kDropped,     // no answer: a service-side failure, or a delayed answer given up
    kMalformed,   // not a well-formed fetch request: the connection was closed
    kEndedShort,  // the answer began but its content did not go out whole
    kCount,
};

enum class CacheEvent : size_t {
    kHit,
    kMiss,
    kEviction,
    kCopyWritten,  // a written-through copy was committed and may now be served
    kCopyDropped,  // a copy was abandoned or found bad
    kCount,
};

enum class Source : size_t {
    kCache,
    kRepository,
    kCount,
};

// Upper bounds of the response-time buckets, in microseconds, from accept to the last byte.
// The top ones are fine-grained because a not-found answer waits 60 to 300 s on purpose.
inline constexpr std::array<int64_t, 23> kDurationBoundsUs = {
    50,       100,      250,      500,       1000,      2500,      5000,     10000,
    25000,    50000,    100000,   250000,    500000,    1000000,   2500000,  5000000,
    10000000, 30000000, 60000000, 120000000, 180000000, 240000000, 300000000};

void Count(Outcome outcome);
// A failure with this error number, as the client will see it (or not see it).
void CountFailure(uint32_t errorNumber);
// A request, when it goes: the bytes of content it sent and, when it had content to send
// (a successful answer), whether all of it went out.
void CountResponse(bool hadContent, bool complete, bool fromCache, uint64_t contentBytes);
void CountCache(CacheEvent event);
void CountReload(bool succeeded);
// A request's time from accept to its last byte (or to the close that ended it).
void ObserveDuration(Outcome outcome, std::chrono::microseconds duration);

struct Histogram {
    // Not cumulative: each bucket counts what fell above the previous bound; the last one is
    // everything above the last bound.
    std::array<uint64_t, kDurationBoundsUs.size() + 1> buckets{};
    uint64_t sumUs = 0;

    uint64_t Count() const;
};

struct Counters {
    std::array<uint64_t, static_cast<size_t>(Outcome::kCount)> requests{};
    std::array<uint64_t, static_cast<size_t>(Source::kCount)> bytesBySource{};
    std::array<uint64_t, static_cast<size_t>(CacheEvent::kCount)> cache{};
    std::array<Histogram, static_cast<size_t>(Outcome::kCount)> durations{};
    uint64_t bytesSent = 0;
    uint64_t reloadsSucceeded = 0;
    uint64_t reloadsRefused = 0;

    uint64_t Of(Outcome outcome) const { return requests[static_cast<size_t>(outcome)]; }
    uint64_t Of(CacheEvent event) const { return cache[static_cast<size_t>(event)]; }
    const Histogram& DurationOf(Outcome outcome) const {
        return durations[static_cast<size_t>(outcome)];
    }
};

Counters Read();
// The name the status document and the metrics give the outcome.
const char* OutcomeName(Outcome outcome);
const char* SourceName(Source source);

}  // namespace Tessary::Statistics
