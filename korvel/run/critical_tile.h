#pragma once
// Where the slowest tile of a profiled benchmark run spends its cycles, set
// against the cycles a product needs at the least when spread evenly over
// every tile, so that a record shows how far the chosen plan is from the
// kernels' own bound and whether compute, exchange or waiting makes up the
// rest.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "ipu-package/profile.h"

namespace korvel::run {

// The profiled steps of the tile whose samples span the most cycles, summed
// by kind. Durations are end - start modulo 2^32.
struct CriticalTileSplit {
  std::uint32_t tile = 0;  // physical tile
  std::uint64_t span = 0;  // first sample's start to last sample's end
  std::uint64_t compute = 0;
  std::uint64_t exchange = 0;
  std::uint64_t sync = 0;
  std::uint64_t idle = 0;
  bool operator==(const CriticalTileSplit&) const = default;
};

// None when no tile has a sample; ties go to the tile listed first.
std::optional<CriticalTileSplit> critical_tile_split(const ipu_package::profile::ProfileReport& report);

// The fewest cycles of one F16 product kernel run per tile when the rows x
// columns result is split into row_parts x column_parts equal blocks over at
// most `tiles` tiles, each tile running the whole inner dimension once into a
// row-major block; the best split over both weight memory classes.
struct EvenSplitBound {
  std::uint64_t cycles = 0;
  std::uint32_t row_parts = 0;
  std::uint32_t column_parts = 0;
  std::uint32_t tile_rows = 0;
  std::uint32_t tile_columns = 0;
  bool interleaved = false;
  bool operator==(const EvenSplitBound&) const = default;
};

// None when a dimension or the tile count is 0.
std::optional<EvenSplitBound> even_split_gemm_bound(std::uint32_t rows, std::uint32_t inner, std::uint32_t columns,
                                                    std::uint16_t tiles);

// "criticalTile=… criticalTileSpan=… computeCycles=… exchangeCycles=…
// syncCycles=… idleCycles=… kernelBoundCycles=… kernelBoundSplit=RxC
// kernelBoundTile=MxN kernelBoundWeights=standard|interleaved
// kernelBoundRatio=…" with the ratio of `cycles` (the run's) to the bound.
// `bounds` holds one bound per product the run computes, in order: the bound
// cycles are their sum, and the split, tile and weights fields list each
// product's, joined by "+".
std::string critical_tile_record(const CriticalTileSplit& split, std::span<const EvenSplitBound> bounds,
                                 std::uint32_t cycles);

}  // namespace korvel::run
