/*
 * Maps each microsecond value to a bucket index: one bucket per value below 256, and above that
 * 128 equal buckets for each power of two, so a bucket is at most 1/128 of its lower edge wide.
 * Percentile walks the cumulative counts and reports a bucket's upper bound. Merge adds bucket by
 * bucket, relying on the constructor giving every histogram the same layout.
 */
#include "bench/load/latencyHistogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace Tessary::Bench {
namespace {

// Values below kExactLimit get a bucket each; above it every power of two is split into
// kSubBuckets buckets of equal width.
constexpr unsigned kSubBucketBits = 7;
constexpr uint64_t kSubBuckets = uint64_t{1} << kSubBucketBits;
constexpr uint64_t kExactLimit = kSubBuckets * 2;
// 256 exact buckets plus 56 powers of two times 128 gives 7424 buckets.
constexpr size_t kBucketCount = kExactLimit + (64 - kSubBucketBits - 1) * kSubBuckets;

}  // namespace

LatencyHistogram::LatencyHistogram() : buckets(kBucketCount, 0) {}

size_t LatencyHistogram::BucketOf(uint64_t micros) {
    if (micros < kExactLimit) {
        return micros;
    }
    // For 1000: bit_width is 10, shift is 2, top is 250, and the bucket is 256 + 128 + 122 = 506;
    // UpperBoundOf(506) gives (251 << 2) - 1 = 1003.
    unsigned shift = static_cast<unsigned>(std::bit_width(micros)) - kSubBucketBits - 1;
    uint64_t top = micros >> shift;  // in [kSubBuckets, 2 * kSubBuckets)
    return kExactLimit + (shift - 1) * kSubBuckets + (top - kSubBuckets);
}

uint64_t LatencyHistogram::UpperBoundOf(size_t bucket) {
    if (bucket < kExactLimit) {
        return bucket;
    }
    size_t offset = bucket - kExactLimit;
    unsigned shift = static_cast<unsigned>(offset / kSubBuckets) + 1;
    uint64_t top = kSubBuckets + offset % kSubBuckets;
    return ((top + 1) << shift) - 1;
}

void LatencyHistogram::Record(uint64_t micros) {
    ++buckets[BucketOf(micros)];
    ++count;
    max = std::max(max, micros);
}

void LatencyHistogram::Merge(const LatencyHistogram& other) {
    for (size_t i = 0; i < buckets.size(); ++i) {
        buckets[i] += other.buckets[i];
    }
    count += other.count;
    max = std::max(max, other.max);
}

uint64_t LatencyHistogram::Percentile(double fraction) const {
    if (count == 0) {
        return 0;
    }
    // The rank is the 1-based position of the wanted sample; for example, 0.5 of 3 samples gives
    // ceil(1.5) = 2.
    auto rank = static_cast<uint64_t>(std::ceil(fraction * static_cast<double>(count)));
    rank = std::clamp<uint64_t>(rank, 1, count);
    uint64_t seen = 0;
    for (size_t i = 0; i < buckets.size(); ++i) {
        seen += buckets[i];
        if (seen >= rank) {
            // Capping at max keeps a sparse top bucket from reporting a latency larger than any
            // sample recorded.
            return std::min(UpperBoundOf(i), max);
        }
    }
    return max;
}

}  // namespace Tessary::Bench
