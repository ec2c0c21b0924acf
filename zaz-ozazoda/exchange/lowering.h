#pragma once
// The entry point of exchange scheduling: every exchange phase of a placed
// program scheduled, encoded and relocated, with the snapshot problem of
// each, reusing the schedules the caller's cache recorded for its phases.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "ipu-target/ipu21/topology.h"
#include "zaz-ozazoda/exchange/lowering_error.h"
#include "zaz-ozazoda/exchange/physical_phase.h"
#include "zaz-ozazoda/exchange/reuse.h"
#include "zaz-ozazoda/exchange/snapshot.h"
#include "zaz-ozazoda/low/low_program.h"
#include "zaz-ozazoda/place/placement.h"

namespace zaz_ozazoda::exchange {

struct LoweredExchanges {
  std::vector<PhysicalExchangePhase> phases;  // in the graph's phase order
  ExchangeScheduleSnapshot snapshot;          // one problem per phase, same order
};

// The lowering of the same program at another placement, with the same
// cache and settings. A phase is made only from the addresses of its
// exchanges' values and the repeat bases of their sources, so where those
// are the same in both placements the phase comes out as it did there, and
// is taken from it rather than scheduled again.
struct EarlierLowering {
  const place::Placement& placement;
  // Used up: each phase (and its snapshot problem) is taken or let go
  // before the other phases are scheduled.
  LoweredExchanges& exchanges;
};

// Given each phase's activities as soon as the phase is lowered, on the
// lowering's threads, with the phase's index, to take them out of memory
// until they are read: a whole-chip program's activities were some two
// hundred megabytes of what its lowering held at its highest. Not given the
// phases taken from an earlier lowering.
using ActivitiesAside =
    std::function<void(std::size_t phase, std::vector<std::vector<ExchangeActivity>>& activities)>;

// `exchange_stream_words` is the stream-wave size, 0 for none; with
// `exchange_diagnostics` every phase also reports its schedule against its
// lower bounds; with `snapshot` the result holds every phase's problem, which
// is every transfer of the program once more, and an empty snapshot
// otherwise. The cache gets back every phase's entry, failure or not. With
// `earlier`, the phases the placement leaves as they were are taken from it;
// not with diagnostics, which each phase reports as it is scheduled, nor with
// a snapshot it does not hold.
std::expected<LoweredExchanges, ExchangeLoweringError> lower_exchanges_cached(
    const low::LowProgram& program, const place::Placement& placement, const ipu_target::Topology& topology,
    std::uint32_t exchange_stream_words, bool exchange_diagnostics, bool snapshot, ExchangeScheduleCache& cache,
    std::optional<EarlierLowering> earlier = std::nullopt, const ActivitiesAside& aside = {});

// The same lowering without exchange diagnostics and snapshot, for callers
// that read only the phases; without `activities` the phases leave out their
// tiles' activities (`activities` is empty), which hold every transfer's
// endpoints once more and which only profiling reads of such phases.
std::expected<LoweredExchanges, ExchangeLoweringError> lower_exchange_phases_cached(
    const low::LowProgram& program, const place::Placement& placement, const ipu_target::Topology& topology,
    std::uint32_t exchange_stream_words, bool activities, ExchangeScheduleCache& cache);

}  // namespace zaz_ozazoda::exchange
