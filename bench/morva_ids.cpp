// New message ids (UUID version 7) from the process's one clock sequence: ids
// per second from one thread and from 16 threads at once, where every id
// passes the same lock. Counter: ids/s over all threads.

#include <benchmark/benchmark.h>

#include "morva/proto/ids.hpp"

namespace {

void new_id(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(morva::proto::ids::new_id());
    state.counters["ids/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(new_id)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
