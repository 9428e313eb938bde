/*
 * Checks the process-wide request counters and response-time histograms. Each test reads a
 * snapshot with Read, causes some events, reads again and compares the differences, since the
 * counts never reset. The cases cover the outcome each event is filed under, the bucket a duration
 * falls into, and the totals when many threads count at once.
 */
#include "service/status/statistics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/protocol/protocol.h"

namespace Tessary::Statistics {
namespace {

// The counters are the process's own and only grow: each case looks at what it added.
TEST(StatisticsTest, EachEventCountsUnderItsOneOutcome) {
    struct Case {
        std::string what;
        std::function<void()> event;
        Outcome outcome;  // kCount: none
        uint64_t bytes;
    };
    // Protocol errors map to outcomes: access denied to kRefused, not found to kNotFound, and both
    // service-side and too-big errors to kDropped. A CountResponse with all three flags false
    // counts under no outcome and adds no bytes.
    const Case cases[] = {
        {"access denied", [] { CountFailure(Protocol::kErrorAccessDenied); }, Outcome::kRefused, 0},
        {"not found", [] { CountFailure(Protocol::kErrorNotFound); }, Outcome::kNotFound, 0},
        {"service side", [] { CountFailure(Protocol::kErrorServiceSide); }, Outcome::kDropped, 0},
        {"too big", [] { CountFailure(Protocol::kErrorTooBig); }, Outcome::kDropped, 0},
        {"from cache", [] { CountResponse(true, true, true, 1024); }, Outcome::kServedFromCache,
         1024},
        {"from datastore", [] { CountResponse(true, true, false, 7); },
         Outcome::kServedFromDatastore, 7},
        {"cut short", [] { CountResponse(true, false, false, 4096); }, Outcome::kEndedShort, 4096},
        {"error answer", [] { CountResponse(false, false, false, 0); }, Outcome::kCount, 0},
        {"malformed", [] { Count(Outcome::kMalformed); }, Outcome::kMalformed, 0},
    };
    for (const Case& c : cases) {
        Counters before = Read();
        c.event();
        Counters after = Read();
        // Every outcome is checked, so an event counted twice or under a second outcome also
        // fails.
        for (size_t i = 0; i < before.requests.size(); ++i) {
            auto outcome = static_cast<Outcome>(i);
            EXPECT_EQ(after.Of(outcome) - before.Of(outcome), outcome == c.outcome ? 1u : 0u)
                << c.what << ": " << OutcomeName(outcome);
        }
        EXPECT_EQ(after.bytesSent - before.bytesSent, c.bytes) << c.what;
    }
}

// Bounds are inclusive, as a scraper reads "le"; what lies above the last bound has a bucket of
// its own, and the sum keeps microseconds.
TEST(StatisticsTest, ResponseTimesFallIntoTheBucketOfTheirUpperBound) {
    struct Case {
        int64_t microseconds;
        size_t bucket;
    };
    // Bucket 0 holds up to 50 us inclusive, so 50 stays there and 51 moves to bucket 1; 300000000
    // is the last bound, at bucket 22, and one microsecond more lands in overflow bucket 23.
    const Case cases[] = {
        {0, 0}, {50, 0}, {51, 1}, {100, 1}, {1000000, 13}, {300000000, 22}, {300000001, 23},
    };
    for (const Case& c : cases) {
        Histogram before = Read().DurationOf(Outcome::kRefused);
        ObserveDuration(Outcome::kRefused, std::chrono::microseconds(c.microseconds));
        Histogram after = Read().DurationOf(Outcome::kRefused);
        for (size_t i = 0; i < after.buckets.size(); ++i) {
            EXPECT_EQ(after.buckets[i] - before.buckets[i], i == c.bucket ? 1u : 0u)
                << c.microseconds << " us, bucket " << i;
        }
        EXPECT_EQ(after.sumUs - before.sumUs, static_cast<uint64_t>(c.microseconds));
        EXPECT_EQ(after.Count() - before.Count(), 1u);
        // Observing under kRefused must leave the kMalformed histogram with no entries at all.
        EXPECT_EQ(Read().DurationOf(Outcome::kMalformed).Count(), 0u);
    }
}

// Threads count apart and a reader sums them: nothing counted on any thread is lost, also with
// more threads than sets of counters.
TEST(StatisticsTest, CountsFromManyThreadsAddUp) {
    constexpr int kThreads = 40;
    constexpr int kEach = 1000;
    // The snapshot is taken before any thread starts, so the differences cover what the threads
    // added.
    Counters before = Read();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kEach; ++i) {
                CountResponse(true, true, true, 3);
                CountCache(CacheEvent::kHit);
                ObserveDuration(Outcome::kServedFromCache, std::chrono::microseconds(60));
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    Counters after = Read();
    // 40 threads times 1000 iterations give 40000 of each event, 120000 bytes at 3 per response,
    // and 2400000 us of duration at 60 each.
    constexpr uint64_t kTotal = uint64_t{kThreads} * kEach;
    EXPECT_EQ(after.Of(Outcome::kServedFromCache) - before.Of(Outcome::kServedFromCache), kTotal);
    EXPECT_EQ(after.bytesSent - before.bytesSent, 3 * kTotal);
    EXPECT_EQ(after.Of(CacheEvent::kHit) - before.Of(CacheEvent::kHit), kTotal);
    const Histogram& durations = after.durations[static_cast<size_t>(Outcome::kServedFromCache)];
    const Histogram& earlier = before.durations[static_cast<size_t>(Outcome::kServedFromCache)];
    EXPECT_EQ(durations.buckets[1] - earlier.buckets[1], kTotal);  // above 50, up to 100
    EXPECT_EQ(durations.sumUs - earlier.sumUs, 60 * kTotal);
}

}  // namespace
}  // namespace Tessary::Statistics
