// Placing a few thousand random transfers into one exchange phase over all
// 1,472 tiles at their earliest offsets, with every search validated by
// encoding (paid from the budget) or deferred to the finish.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <map>
#include <algorithm>
#include <random>
#include <vector>

#include "ipu-exchange/phase_builder.h"
#include "ipu-exchange/prepared_transfer.h"
#include "ipu-exchange/row_builders.h"
#include "ipu-target/ipu21/topology.h"

namespace {

using namespace ipu_exchange;

// One placement to make, held with its prepared form so that the timed loop in place() spends
// nothing on routing or preparing.
struct Transfer {
  std::uint16_t sender = 0;
  std::vector<std::uint16_t> receivers;
  std::uint32_t words = 0;
  PreparedTransfer prepared;
};

// Random transfers: one to four receivers, 1 to 512 words. Plans are kept
// alive beside the prepared transfers that refer to them.
struct Workload {
  // A deque leaves existing elements where they are when it grows at the end, so the prepared
  // transfers keep referring to live plans; a vector would move them on reallocation. Moving the
  // whole Workload keeps the element addresses too, but copying it would leave the copy's
  // transfers tied to the original's plans.
  std::deque<MulticastPlan> plans;
  std::vector<Transfer> transfers;

  // The fixed seed gives every run the same transfers for a given count, so timings stay
  // comparable.
  explicit Workload(std::size_t count) {
    const auto topology = ipu_target::Topology::d600();
    const auto tiles = static_cast<std::uint16_t>(topology.tile_count());
    std::mt19937 rng(1472);
    while (transfers.size() < count) {
      Transfer t;
      t.sender = static_cast<std::uint16_t>(rng() % tiles);
      const std::size_t fan = 1 + rng() % 4;
      // Draws again until the receivers are distinct and none is the sender.
      while (t.receivers.size() < fan) {
        const auto r = static_cast<std::uint16_t>(rng() % tiles);
        if (r != t.sender && std::find(t.receivers.begin(), t.receivers.end(), r) == t.receivers.end()) {
          t.receivers.push_back(r);
        }
      }
      t.words = 1 + rng() % 512;
      auto plan = multicast(topology, t.sender, t.receivers, t.words, 0);
      // A rejected candidate is dropped and another drawn, so the count covers accepted transfers
      // only.
      if (!plan) continue;
      plans.push_back(std::move(*plan));
      // Prepared from the stored plan, not the local one, because the result refers to it. The
      // number passed is the index this transfer will take; if preparing fails, the next candidate
      // reuses that index and the plan just stored stays behind unused.
      auto prepared = plans.back().prepare(static_cast<std::uint32_t>(transfers.size()));
      if (!prepared) continue;
      t.prepared = std::move(*prepared);
      transfers.push_back(std::move(t));
    }
  }
};

// Built on first use, before the timed loop, and shared by both variants. Map nodes do not move,
// so a returned reference survives later sizes being added.
const Workload& workload(std::size_t count) {
  static std::map<std::size_t, Workload> cache;
  auto it = cache.find(count);
  if (it == cache.end()) it = cache.emplace(count, Workload(count)).first;
  return it->second;
}

constexpr std::uint64_t kBudget = std::uint64_t{1} << 40;

void place(benchmark::State& state, bool validated) {
  const Workload& w = workload(static_cast<std::size_t>(state.range(0)));
  const auto tiles = static_cast<std::uint16_t>(ipu_target::Topology::kD600Tiles);
  std::uint64_t used = 0;
  std::uint32_t horizon = 0;
  for (auto _ : state) {
    // A new builder per iteration starts from an empty phase and a full budget; otherwise later
    // iterations would search around the transfers of earlier ones.
    PhaseProgramBuilder builder = PhaseProgramBuilder(tiles).with_validation_budget(kBudget);
    for (const Transfer& t : w.transfers) {
      const auto offset =
          validated ? builder.earliest_transfer_offset(t.sender, {}, t.receivers, t.prepared, t.words, 0)
                    : builder.earliest_transfer_offset_deferred(t.sender, {}, t.receivers, t.prepared, t.words, 0);
      if (!offset) {
        state.SkipWithError(offset.error().message().c_str());
        return;
      }
      // Each transfer is appended before the next is searched, since the next offset depends on
      // what is already placed.
      const auto timing = builder.append_transfer_at(t.sender, {}, t.receivers, t.prepared, *offset, t.words);
      if (!timing) {
        state.SkipWithError(timing.error().message().c_str());
        return;
      }
    }
    // Read before finish(), so the figure covers the searches and appends alone. Each iteration
    // overwrites it, as all of them place the same workload.
    used = kBudget - builder.validation_budget()->load();
    horizon = builder.event_cycles();
    // The deferred search leaves the encodability check to the finish, so
    // both variants pay for it.
    const auto finished = builder.finish();
    if (!finished) {
      state.SkipWithError(finished.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(finished->horizon);
  }
  const auto placements = static_cast<double>(w.transfers.size());
  // An inverted rate is time divided by count: 4000 transfers over 10 iterations in 2 seconds give
  // 50 microseconds per placement, with the finish included.
  state.counters["per_placement"] = benchmark::Counter(placements * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["budget_used"] = static_cast<double>(used);
  state.counters["budget_per_placement"] = static_cast<double>(used) / placements;
  state.counters["phase_cycles"] = horizon;
}

void BM_PlaceValidated(benchmark::State& state) { place(state, true); }
void BM_PlaceDeferred(benchmark::State& state) { place(state, false); }

BENCHMARK(BM_PlaceValidated)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlaceDeferred)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
