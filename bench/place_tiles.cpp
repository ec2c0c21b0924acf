// Placement of whole programs: the allocation analysis is shared read-only
// by all tiles and each tile clones its pristine arena once, so doubling the
// tiles should at most double the time (compare the 736 and 1472 tile runs
// of one execution).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "zaz-ozazoda/low/low_program.h"
#include "zaz-ozazoda/place/arena.h"
#include "zaz-ozazoda/place/driver.h"

namespace {

using namespace zaz_ozazoda;

constexpr std::uint32_t kValuesPerTile = 200;

// `tiles` tiles of 200 half-precision shards from 128 to 1,024 elements.
low::LowProgram program(std::int64_t tiles) {
  auto graph = std::make_shared<low::TileGraph>();
  graph->tile_count = static_cast<std::uint16_t>(tiles);
  std::uint32_t id = 0;
  for (std::int64_t t = 0; t < tiles; ++t) {
    for (std::uint32_t i = 0; i < kValuesPerTile; ++i) {
      const std::uint32_t elements = 128 * (1 + (i * 5 + static_cast<std::uint32_t>(t)) % 8);
      low::BlockValue v;
      v.id = low::BlockValueId(id++);
      v.tile = static_cast<std::uint16_t>(t);
      v.tensor_type.shape.dims = {elements};
      v.tensor_type.format.precision = tensor::Precision::f16();
      v.extents = {{0, 0, elements, elements}};
      v.definition = low::ShardDefinition::staging();
      graph->values.push_back(std::move(v));
    }
  }
  return low::LowProgram::project(std::move(graph), false);
}

void BM_PlaceTiles(benchmark::State& state) {
  const low::LowProgram placed = program(state.range(0));
  const std::vector<memory::AddressRange> base = place::default_base_ranges();
  const std::vector<std::vector<place::AuxiliaryRequest>> auxiliary;
  for (auto _ : state) {
    auto placement = place::place_with_auxiliary(placed, base, 0, auxiliary);
    if (!placement) state.SkipWithError("placement failed");
    benchmark::DoNotOptimize(placement);
  }
  state.counters["tiles"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_PlaceTiles)->Arg(736)->Arg(1472)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
