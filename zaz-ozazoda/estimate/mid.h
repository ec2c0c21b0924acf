#pragma once
// Estimates of mid-level programs: the price of one operation, of a few
// operations, and of a whole program with its per-tile memory peaks.
//
// PLACEHOLDER: until the IPU21 cost model is in place these functions price
// only what needs no model (a repeat costs nothing by itself) and answer
// "cannot be priced" for everything else, never an invented figure. Their
// signatures are the ones the cost model keeps.
#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "zaz-ozazoda/estimate/memory.h"
#include "zaz-ozazoda/mid/program.h"

namespace zaz_ozazoda::estimate::mid {

using memory::MemoryPeaks;
using memory::MemoryUsage;

// How many copies of a value stay resident at once; a value not in the map has one.
using CopyCounts = std::map<::zaz_ozazoda::mid::MidValueId, std::uint32_t>;

// The estimate of a whole program.
struct MidAnalysis {
  std::uint64_t cycles = 0;
  std::uint64_t exchange_cycles = 0;  // the part of `cycles` spent in exchange
  MemoryPeaks peaks;

  bool operator==(const MidAnalysis&) const = default;
};

// The price of one execution of one operation on its most loaded tile.
struct OperationCost {
  std::uint64_t cycles = 0;
  std::uint64_t exchange_cycles = 0;
  MemoryUsage scratch;
  std::uint64_t exchange_rows = 0;  // bytes of exchange-row code

  bool operator==(const OperationCost&) const = default;
};

// Walks the program in execution order; nothing when it cannot be priced.
std::optional<MidAnalysis> analyze(const ::zaz_ozazoda::mid::MidProgram& program, const CopyCounts& copies);

// Nothing when the operation cannot be priced. A repeat is zero in every field:
// its body's operations are priced one by one.
std::optional<OperationCost> operation_cost(const ::zaz_ozazoda::mid::MidOperation& operation,
                                            std::span<const ::zaz_ozazoda::mid::MidValue> values);

// The saturating sum of the operations' cycles; nothing as soon as one cannot be priced.
std::optional<std::uint64_t> operation_cycles(std::span<const ::zaz_ozazoda::mid::MidOperation> operations,
                                              std::span<const ::zaz_ozazoda::mid::MidValue> values);

}  // namespace zaz_ozazoda::estimate::mid
