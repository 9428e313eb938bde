// What the counters cost a request: the counting one served request does (its outcome, the
// bytes it sent and its response time), from one thread and from as many as the pool has, all
// counting at once.
#include <benchmark/benchmark.h>

#include "service/status/statistics.h"

namespace {

void ServedRequestCounting(benchmark::State& state) {
    for (auto _ : state) {
        Tessary::Statistics::CountResponse(true, true, true, 1024);
        Tessary::Statistics::ObserveDuration(Tessary::Statistics::Outcome::kServedFromCache,
                                             std::chrono::microseconds(85));
    }
}
BENCHMARK(ServedRequestCounting)->ThreadRange(1, 4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
