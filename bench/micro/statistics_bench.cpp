// What the counters cost a request: the counting one served request does (its outcome and the
// bytes it sent), from one thread and from as many as the pool has, all counting at once.
#include <benchmark/benchmark.h>

#include "service/status/statistics.h"

namespace {

void ServedRequestCounting(benchmark::State& state) {
    for (auto _ : state)
        Tessary::Statistics::CountResponse(true, true, 1024);
}
BENCHMARK(ServedRequestCounting)->ThreadRange(1, 4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
