// Whole expansions of one 1,472-tile program. An expansion on a warm cache
// should cost a fraction of one on a cold cache (compare Cold with Warm),
// and N concurrent expansions sharing one cache should take well under N
// times one (compare the Threads arguments 2 and 8 with 1; each reports the
// wall time of all N together). Counters give the cache's hits, misses and
// retained bytes.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "zaz-ozazoda/estimate/geometry_analysis.h"
#include "zaz-ozazoda/low/expand/expand.h"
#include "zaz-ozazoda/low/tests/expand_program_fixture.h"

namespace {

using namespace zaz_ozazoda;
using low::expand::ExpansionCache;

void expand_once(const mid::MidProgram& program, const std::shared_ptr<ExpansionCache>& cache) {
  estimate::geometry::GeometryAnalysis geometry;
  auto graph = low::expand::expand_tiles_analyzed(program, false, cache, geometry);
  if (!graph) std::abort();
  benchmark::DoNotOptimize(graph);
}

void report(benchmark::State& state, const ExpansionCache& cache) {
  const auto copies = cache.stats();
  const auto geometries = cache.geometry_stats();
  const auto [copy_bytes, geometry_bytes] = cache.retained_bytes();
  state.counters["hits"] = static_cast<double>(copies.hits + geometries.hits);
  state.counters["misses"] = static_cast<double>(copies.misses + geometries.misses);
  state.counters["retained_bytes"] = static_cast<double>(copy_bytes + geometry_bytes);
}

void BM_Cold(benchmark::State& state) {
  const mid::MidProgram program = low::expand::testing::whole_program();
  std::shared_ptr<ExpansionCache> cache;
  for (auto _ : state) {
    cache = ExpansionCache::make(true);
    expand_once(program, cache);
  }
  report(state, *cache);
}
BENCHMARK(BM_Cold)->Unit(benchmark::kMillisecond);

void BM_Warm(benchmark::State& state) {
  const mid::MidProgram program = low::expand::testing::whole_program();
  const auto cache = ExpansionCache::make(true);
  expand_once(program, cache);
  for (auto _ : state) expand_once(program, cache);
  report(state, *cache);
}
BENCHMARK(BM_Warm)->Unit(benchmark::kMillisecond);

void BM_Threads(benchmark::State& state) {
  const mid::MidProgram program = low::expand::testing::whole_program();
  const auto threads = static_cast<std::size_t>(state.range(0));
  const auto cache = ExpansionCache::make(true);
  for (auto _ : state) {
    std::vector<std::thread> running;
    running.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) running.emplace_back([&] { expand_once(program, cache); });
    for (std::thread& t : running) t.join();
  }
  report(state, *cache);
}
BENCHMARK(BM_Threads)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
