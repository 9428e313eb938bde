/*
 * Keeps the service's counters in sharded atomics. Each thread is tied to one shard on its first
 * count and adds to it with relaxed increments. Read sums every shard into a plain Counters value.
 * Because the order is relaxed, a Read taken while others count may see one counter advanced and a
 * related one not yet. The name functions supply the label values the metrics use.
 */
#include "service/status/statistics.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "lib/protocol/protocol.h"

namespace Tessary::Statistics {
namespace {

constexpr size_t kOutcomes = static_cast<size_t>(Outcome::kCount);
// One bucket per bound, plus one for durations above the last bound.
constexpr size_t kBuckets = kDurationBoundsUs.size() + 1;
// More than the threads that count, usually: a thread beyond shares a shard, which stays right.
constexpr size_t kShards = 16;

template <size_t Size>
using AtomicCounts = std::array<std::atomic<uint64_t>, Size>;

struct DurationCounts {
    AtomicCounts<kBuckets> buckets{};
    std::atomic<uint64_t> sumUs{0};
};

// Every counter, as one thread counts it.
struct alignas(std::hardware_destructive_interference_size) Shard {
    AtomicCounts<kOutcomes> requests{};
    AtomicCounts<static_cast<size_t>(Source::kCount)> bytes{};
    AtomicCounts<static_cast<size_t>(CacheEvent::kCount)> cache{};
    std::array<DurationCounts, kOutcomes> durations{};
    std::atomic<uint64_t> reloadsSucceeded{0};
    std::atomic<uint64_t> reloadsRefused{0};
};

// Each shard is aligned to the destructive interference size, so threads counting in different
// shards do not write to the same cache line.
std::array<Shard, kShards> shards;

Shard& OwnShard() {
    static std::atomic<size_t> shardsTaken{0};
    // The thread_local reference is set once per thread, on its first count, handing out shards
    // round-robin. The seventeenth thread shares shard 0 with the first, which stays correct
    // because every field is atomic.
    thread_local Shard& own = shards[shardsTaken.fetch_add(1) % kShards];
    return own;
}

void Add(std::atomic<uint64_t>& counter, uint64_t amount) {
    // Relaxed order suffices because each counter only needs its own increments kept; no order
    // between counters is promised.
    counter.fetch_add(amount, std::memory_order_relaxed);
}

template <size_t Size>
void AddTo(std::array<uint64_t, Size>& total, const AtomicCounts<Size>& counts) {
    for (size_t i = 0; i < Size; ++i)
        total[i] += counts[i].load(std::memory_order_relaxed);
}

// Adds into the total rather than assigning, so Read can start from a zeroed Counters and fold in
// each shard in turn.
void AddTo(Counters& total, const Shard& shard) {
    AddTo(total.requests, shard.requests);
    AddTo(total.bytesBySource, shard.bytes);
    AddTo(total.cache, shard.cache);
    for (size_t i = 0; i < kOutcomes; ++i) {
        AddTo(total.durations[i].buckets, shard.durations[i].buckets);
        total.durations[i].sumUs += shard.durations[i].sumUs.load(std::memory_order_relaxed);
    }
    total.reloadsSucceeded += shard.reloadsSucceeded.load(std::memory_order_relaxed);
    total.reloadsRefused += shard.reloadsRefused.load(std::memory_order_relaxed);
}

size_t BucketOf(int64_t microseconds) {
    // lower_bound finds the first bound not below the value, so a duration equal to a bound falls
    // in that bound's bucket, matching le. A duration above every bound gets index
    // kDurationBoundsUs.size(), the overflow bucket.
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
    Add(OwnShard().requests[static_cast<size_t>(outcome)], 1);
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
    // Bytes are added before the hadContent check, so they count even when no outcome is counted.
    if (contentBytes > 0) {
        Add(OwnShard().bytes[static_cast<size_t>(fromCache ? Source::kCache : Source::kRepository)],
            contentBytes);
    }
    if (!hadContent)
        return;
    if (!complete) {
        Count(Outcome::kEndedShort);
    } else {
        Count(fromCache ? Outcome::kServedFromCache : Outcome::kServedFromDatastore);
    }
}

void CountCache(CacheEvent event) {
    Add(OwnShard().cache[static_cast<size_t>(event)], 1);
}

void CountReload(bool succeeded) {
    Shard& own = OwnShard();
    Add(succeeded ? own.reloadsSucceeded : own.reloadsRefused, 1);
}

void ObserveDuration(Outcome outcome, std::chrono::microseconds duration) {
    // Negative durations are clamped to 0, so the unsigned sum never receives a negative amount.
    int64_t microseconds = std::max<int64_t>(duration.count(), 0);
    DurationCounts& counts = OwnShard().durations[static_cast<size_t>(outcome)];
    Add(counts.buckets[BucketOf(microseconds)], 1);
    Add(counts.sumUs, static_cast<uint64_t>(microseconds));
}

Counters Read() {
    Counters counters;
    for (const Shard& shard : shards)
        AddTo(counters, shard);
    // bytesSent is derived rather than stored: it is the sum of both sources, once all shards are
    // in.
    for (uint64_t bytes : counters.bytesBySource)
        counters.bytesSent += bytes;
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
        // kCount is not an outcome; it, and any value outside the enumeration, falls through to
        // "unknown".
        case Outcome::kCount:
            break;
    }
    return "unknown";
}

const char* SourceName(Source source) {
    return source == Source::kCache ? "cache" : "repository";
}

}  // namespace Tessary::Statistics
