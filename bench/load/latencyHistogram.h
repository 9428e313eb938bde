// Latencies in microseconds, kept as counts in buckets of fixed relative width (under 1%), so
// recording costs no allocation and millions of requests fit in a few pages per client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Tessary::Bench {

class LatencyHistogram {
  public:
    LatencyHistogram();

    void Record(uint64_t micros);
    void Merge(const LatencyHistogram& other);

    uint64_t Count() const { return count; }
    uint64_t Max() const { return max; }
    // The latency at or below which the given fraction of the samples lies: the upper bound of
    // its bucket, capped at the largest sample; 0 when nothing was recorded.
    uint64_t Percentile(double fraction) const;

  private:
    static size_t BucketOf(uint64_t micros);
    static uint64_t UpperBoundOf(size_t bucket);

    std::vector<uint64_t> buckets;
    uint64_t count = 0;
    uint64_t max = 0;
};

}  // namespace Tessary::Bench
