#pragma once
// One candidate taken all the way to a placed, scheduled, costed and emitted
// package: what the local search compares, and keeps in part (see
// kept_evaluation.h) once it is the incumbent's.
#include <cstdint>
#include <functional>
#include <optional>

#include "ipu-package/application.h"
#include "zaz-ozazoda/exchange/lowering.h"
#include "zaz-ozazoda/exchange/reuse.h"
#include "zaz-ozazoda/low/low_program.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/place/placement.h"

namespace zaz_ozazoda::compile {

struct EvaluatedCandidate {
  low::LowProgram program;              // projected, holding the shared tile graph
  place::Placement placement;           // the final tile-memory placement
  exchange::LoweredExchanges exchanges;  // the final phases and their snapshot
  ipu_package::Application application;  // empty when a shortcut left emission out
  memory::TileMemoryMap memory_map;     // the support's map
  std::uint64_t cycles = 0;             // final scheduled cycles; the search compares by them
  // After every exchange lowering of the evaluation; seeds the next ones.
  exchange::ExchangeScheduleCache schedule_cache;
  // Start of the exchange row tables; the program data's start when none were allocated.
  std::uint32_t exchange_table_address = memory::kProgramData.start;
};

// What a search evaluation may leave out because its result could no longer
// change the search's decision. None of it applies to the incumbent.
struct EvaluationShortcuts {
  // The incumbent's cycles: a candidate whose costed cycles are not below
  // them loses whatever its package, so none is emitted.
  std::optional<std::uint64_t> beat;
  // Polled between stages: true once an earlier shortlist entry has won, so
  // that this evaluation's result would be thrown away.
  std::function<bool()> abandoned;
};

}  // namespace zaz_ozazoda::compile
