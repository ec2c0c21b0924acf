#pragma once
// What the search keeps of its incumbent's evaluation until a candidate
// replaces it: what the next evaluations and proposals start from, and the
// package it ends with when nothing does. A whole-chip incumbent kept whole
// held as much memory as the candidate evaluated beside it; the tile graph,
// the placement and the memory map go once the package is described and the
// exchanges priced, and the package's exchange rows, tile images and profile
// plans wait in a file.
#include <cstdint>
#include <expected>
#include <optional>

#include "zaz-ozazoda/compile/evaluated_candidate.h"
#include "zaz-ozazoda/compile/held_package.h"
#include "zaz-ozazoda/exchange/lowering_error.h"
#include "zaz-ozazoda/exchange/reuse.h"
#include "zaz-ozazoda/exchange/traffic.h"
#include "zaz-ozazoda/package/build_error.h"

namespace zaz_ozazoda::compile {

struct KeptEvaluation {
  std::uint64_t cycles = 0;  // what a candidate must beat
  // After every exchange lowering of the evaluation; seeds the next ones.
  exchange::ExchangeScheduleCache schedule_cache;
  // The exchanges priced for ownership proposals, or why they could not be;
  // unset where no proposal asks for them, and once the proposals are made.
  std::optional<std::expected<exchange::traffic::MappingTraffic, exchange::ExchangeLoweringError>> traffic;
  // The described package; unset where the search only compares.
  std::optional<HeldPackage> package;
  // The whole evaluation, for a memory profile of the final program only.
  std::optional<EvaluatedCandidate> whole;
  // The priced exchanges, in a file while evaluations run beside this one;
  // `traffic` is unset meanwhile (see `set_aside_traffic`).
  std::optional<HeldTraffic> held_traffic;
};

struct KeepOptions {
  bool checkpoints = false;  // describe every checkpoint's results
  bool traffic = false;      // price the exchanges for ownership proposals
  bool whole = false;        // keep the whole evaluation as well
  bool in_file = false;      // hold the package's bulk in a file: other evaluations may run beside it
  bool purge = true;         // give the pages let go of back to the system (see `purges_between_stages`)
};

// Describes the evaluation's package and holds it, prices its exchanges when
// asked, and lets go of the rest.
std::expected<KeptEvaluation, package::PackageBuildError> keep_evaluation(EvaluatedCandidate evaluated,
                                                                          const KeepOptions& options);

// Moves the priced exchanges, when there are any, out of memory into a file,
// and back into `traffic`.
std::expected<void, package::PackageBuildError> set_aside_traffic(KeptEvaluation& kept);
std::expected<void, package::PackageBuildError> bring_back_traffic(KeptEvaluation& kept);

// Bytes the traffic holds, roughly: what it allocates.
std::uint64_t traffic_bytes(const exchange::traffic::MappingTraffic& traffic);

}  // namespace zaz_ozazoda::compile
