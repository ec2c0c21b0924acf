#pragma once
// The entry point of exchange scheduling: every exchange phase of a placed
// program scheduled, encoded and relocated, with the snapshot problem of
// each, reusing the schedules the caller's cache recorded for its phases.
#include <cstdint>
#include <expected>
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

// `exchange_stream_words` is the stream-wave size, 0 for none; with
// `exchange_diagnostics` every phase also reports its schedule against its
// lower bounds; with `snapshot` the result holds every phase's problem, which
// is every transfer of the program once more, and an empty snapshot
// otherwise. The cache gets back every phase's entry, failure or not.
std::expected<LoweredExchanges, ExchangeLoweringError> lower_exchanges_cached(const low::LowProgram& program,
                                                                              const place::Placement& placement,
                                                                              const ipu_target::Topology& topology,
                                                                              std::uint32_t exchange_stream_words,
                                                                              bool exchange_diagnostics, bool snapshot,
                                                                              ExchangeScheduleCache& cache);

// The same lowering without exchange diagnostics and snapshot, for callers
// that read only the phases; without `activities` the phases leave out their
// tiles' activities (`activities` is empty), which hold every transfer's
// endpoints once more and which only profiling reads of such phases.
std::expected<LoweredExchanges, ExchangeLoweringError> lower_exchange_phases_cached(
    const low::LowProgram& program, const place::Placement& placement, const ipu_target::Topology& topology,
    std::uint32_t exchange_stream_words, bool activities, ExchangeScheduleCache& cache);

}  // namespace zaz_ozazoda::exchange
