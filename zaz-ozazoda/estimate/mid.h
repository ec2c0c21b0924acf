#pragma once
// Estimates of mid-level programs: the price of one operation, of a few
// operations, and of a whole program with its per-tile memory peaks.
//
// PLACEHOLDER: until storage groups and peaks are modelled, `analyze`
// answers "cannot be priced" for every program, never an invented figure.
// Its signature is the one the full analysis keeps. Operation prices are
// real (operation_cost.h).
#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "zaz-ozazoda/estimate/memory.h"
#include "zaz-ozazoda/estimate/operation_cost.h"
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

// Walks the program in execution order; nothing when it cannot be priced.
std::optional<MidAnalysis> analyze(const ::zaz_ozazoda::mid::MidProgram& program, const CopyCounts& copies);

}  // namespace zaz_ozazoda::estimate::mid
