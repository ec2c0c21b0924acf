#include "korvel/run/critical_tile.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/arith.h"
#include "zaz-ozazoda/estimate/kernel_cycles.h"
#include "zaz-ozazoda/kernel/tile_kernel_spec.h"
#include "zaz-ozazoda/tensor/format.h"

namespace korvel::run {

namespace {

namespace tensor = zaz_ozazoda::tensor;
using ipu_package::profile::ProfileStepKind;

using support::div_ceil;

// One run of the product kernel on an m x inner block of rows and n columns.
std::uint64_t product_cycles(std::uint32_t m, std::uint32_t inner, std::uint32_t n, bool interleaved) {
  const auto type = [](std::uint32_t rows, std::uint32_t columns, tensor::ElementOrder order,
                       tensor::MemoryClass memory) {
    return tensor::TensorType{tensor::TensorShape({rows, columns}),
                              tensor::TensorFormat{tensor::Precision::f16(),
                                                   tensor::Layout{order, tensor::TensorTiling{}, memory}}};
  };
  const tensor::TensorType output =
      type(m, n, tensor::ElementOrder::row_major(), tensor::MemoryClass::Ipu21Standard);
  const tensor::TensorType operands[] = {
      type(m, inner, tensor::ElementOrder::amp(tensor::AmpOrder::Left), tensor::MemoryClass::Ipu21Standard),
      type(inner, n, tensor::ElementOrder::row_major(),
           interleaved ? tensor::MemoryClass::Ipu21Interleaved : tensor::MemoryClass::Ipu21Standard)};
  zaz_ozazoda::kernel::TileKernelSpec::Gemm gemm;
  gemm.multiply = tensor::Precision::f16();
  gemm.weights = interleaved ? zaz_ozazoda::kernel::GemmWeightLoad::Interleaved
                             : zaz_ozazoda::kernel::GemmWeightLoad::Standard;
  gemm.inner_block = inner;
  gemm.output_columns = n;
  return zaz_ozazoda::estimate::primitive::kernel_cycles(zaz_ozazoda::kernel::TileKernelSpec(gemm),
                                                         zaz_ozazoda::estimate::primitive::Geometry::tensor(output),
                                                         std::span<const tensor::TensorType>(operands));
}

}  // namespace

std::optional<CriticalTileSplit> critical_tile_split(const ipu_package::profile::ProfileReport& report) {
  std::optional<CriticalTileSplit> critical;
  for (const auto& tile : report.tiles) {
    if (tile.samples.empty()) continue;
    CriticalTileSplit split;
    split.tile = tile.tile;
    // Unsigned differences: a counter that wrapped once still gives the duration.
    split.span = static_cast<std::uint32_t>(tile.samples.back().end_cycle - tile.samples.front().start_cycle);
    for (const auto& sample : tile.samples) {
      const std::uint32_t cycles = sample.end_cycle - sample.start_cycle;
      switch (sample.step.kind) {
        case ProfileStepKind::Compute: split.compute += cycles; break;
        case ProfileStepKind::Exchange: split.exchange += cycles; break;
        case ProfileStepKind::Sync: split.sync += cycles; break;
        case ProfileStepKind::Idle: split.idle += cycles; break;
      }
    }
    if (!critical || split.span > critical->span) critical = split;
  }
  return critical;
}

std::optional<EvenSplitBound> even_split_gemm_bound(std::uint32_t rows, std::uint32_t inner, std::uint32_t columns,
                                                    std::uint16_t tiles) {
  if (rows == 0 || inner == 0 || columns == 0 || tiles == 0) return std::nullopt;
  std::optional<EvenSplitBound> best;
  const std::uint32_t most_columns = std::min<std::uint32_t>(tiles, columns);
  for (std::uint32_t c = 1; c <= most_columns; ++c) {
    const std::uint32_t r = std::min<std::uint32_t>(rows, tiles / c);
    const auto m = static_cast<std::uint32_t>(div_ceil(rows, r));
    const auto n = static_cast<std::uint32_t>(div_ceil(columns, c));
    for (const bool interleaved : {false, true}) {
      const std::uint64_t cycles = product_cycles(m, inner, n, interleaved);
      if (!best || cycles < best->cycles) best = EvenSplitBound{cycles, r, c, m, n, interleaved};
    }
  }
  return best;
}

std::string critical_tile_record(const CriticalTileSplit& split, std::span<const EvenSplitBound> bounds,
                                 std::uint32_t cycles) {
  std::uint64_t bound = 0;
  std::vector<std::string> splits;
  std::vector<std::string> tiles;
  std::vector<std::string> weights;
  for (const EvenSplitBound& b : bounds) {
    bound += b.cycles;
    splits.push_back(fmt::format("{}x{}", b.row_parts, b.column_parts));
    tiles.push_back(fmt::format("{}x{}", b.tile_rows, b.tile_columns));
    weights.push_back(b.interleaved ? "interleaved" : "standard");
  }
  const double ratio = bound == 0 ? 0.0 : static_cast<double>(cycles) / static_cast<double>(bound);
  return fmt::format(
      "criticalTile={} criticalTileSpan={} computeCycles={} exchangeCycles={} syncCycles={} idleCycles={} "
      "kernelBoundCycles={} kernelBoundSplit={} kernelBoundTile={} kernelBoundWeights={} kernelBoundRatio={:.2f}\n",
      split.tile, split.span, split.compute, split.exchange, split.sync, split.idle, bound,
      fmt::join(splits, "+"), fmt::join(tiles, "+"), fmt::join(weights, "+"), ratio);
}

}  // namespace korvel::run
