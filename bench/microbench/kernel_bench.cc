// local_sort over make_nodes of generated values, beside std::stable_sort of
// the same values, at 12,500 (a leaf of the default run), 10^5, 10^6 and
// 10^7 values. Each iteration sorts a fresh copy; copying is outside the
// timed region.
//   build/release/bench/microbench/kernel_bench --benchmark_repetitions=5
#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>

#include "driver/input.h"
#include "kernel/list_sort.h"

namespace {

std::vector<std::int32_t> generated(std::size_t n) { return generate_input(n, 1337); }

void local_sort_of_generated(benchmark::State& state) {
  const std::vector<Node> input = make_nodes(generated(static_cast<std::size_t>(state.range(0))));
  std::vector<Node> nodes;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    state.PauseTiming();
    nodes = input;
    state.ResumeTiming();
    benchmark::DoNotOptimize(local_sort(nodes.data(), 0));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void stable_sort_of_generated(benchmark::State& state) {
  const std::vector<std::int32_t> input = generated(static_cast<std::size_t>(state.range(0)));
  std::vector<std::int32_t> values;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    state.PauseTiming();
    values = input;
    state.ResumeTiming();
    std::stable_sort(values.begin(), values.end());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(local_sort_of_generated)->Arg(12500)->Arg(100000)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);
BENCHMARK(stable_sort_of_generated)->Arg(12500)->Arg(100000)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
