/*
 * Prices a program's exchange phases once so that many tile mappings can be scored against the
 * result. MappingTraffic::make prepares and coalesces a phase's transfers, and MappingPhase::make
 * turns them into one flat load vector plus the transfers that could pair. That vector holds send
 * work at [0, n), receive work at [n, 2n), then memory elements in the order they were first
 * touched. Scoring checks and inverts the mapping, then each phase adjusts a copy of its loads, so
 * the model itself stays unchanged.
 */
#include "zaz-ozazoda/exchange/traffic.h"

#include <algorithm>
#include <limits>
#include <map>

#include "support/arith.h"
#include "support/error.h"
#include "support/parallel.h"
#include "zaz-ozazoda/exchange/prepare.h"

namespace zaz_ozazoda::exchange::traffic {

namespace {

constexpr Spread kSpreadMax = ~Spread{0};

Spread sat_add128(Spread a, Spread b) { return a > kSpreadMax - b ? kSpreadMax : a + b; }
Spread sat_mul128(Spread a, Spread b) { return a != 0 && b > kSpreadMax / a ? kSpreadMax : a * b; }

// Runs over the whole vector it is given, so a crowded memory element can set the peak, whereas
// the spread stops after the send and receive entries.
std::uint64_t peak_of(std::span<const std::uint64_t> loads) {
  return loads.empty() ? 0 : *std::max_element(loads.begin(), loads.end());
}

bool aligned8(std::uint32_t a) { return a % 8 == 0; }

}  // namespace

// Behaves like a mean weighted by load, so concentrated work costs more: for two tiles, {8, 0, 0,
// 8} gives 128 / 16 = 8, while {4, 4, 4, 4} gives 64 / 16 = 4.
Spread spread(std::span<const std::uint64_t> loads, std::uint64_t tile_count) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(loads.size(), 2 * tile_count));
  Spread squares = 0;
  Spread sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // One factor is widened first, so the product of two 64-bit loads fits in 128 bits and just
    // the running sum can saturate.
    squares = sat_add128(squares, Spread{loads[i]} * loads[i]);
    sum = sat_add128(sum, loads[i]);
  }
  return squares / std::max<Spread>(1, sum);
}

std::expected<MappingPhase, ExchangeLoweringError> MappingPhase::make(std::span<const PendingTransfer> transfers,
                                                                      std::uint16_t tile_count) {
  MappingPhase phase;
  phase.tile_count = tile_count;
  phase.loads.assign(2 * std::size_t{tile_count}, 0);
  std::map<std::pair<std::uint16_t, ExchangeMemoryElement>, std::size_t> elements;
  // Takes the current end of the load vector as the new element's index before pushing its zero
  // entry, so index and entry agree; a known element returns its earlier index.
  const auto element = [&](std::uint16_t tile, ExchangeMemoryElement e) {
    const auto [at, inserted] = elements.try_emplace({tile, e}, phase.loads.size());
    if (inserted) phase.loads.push_back(0);
    return at->second;
  };
  for (const PendingTransfer& t : transfers) {
    // Tiles are checked before any load is touched, because they index the send and receive ranges
    // directly.
    if (t.source >= tile_count) return std::unexpected(ExchangeLoweringError::InvalidDestination{});
    for (const TransferDestination& d : t.destinations) {
      if (d.tile >= tile_count) return std::unexpected(ExchangeLoweringError::InvalidDestination{});
    }
    // Repeats stay in this list: two destinations in one memory element of a tile charge it twice,
    // and paired_loads later takes half back twice.
    std::vector<std::size_t> resources{t.source};
    for (const ExchangeMemoryElement& e : t.source_elements) resources.push_back(element(t.source, e));
    for (const TransferDestination& d : t.destinations) {
      for (const ExchangeMemoryElement& e : effective_memory_elements(d.address, t.words)) {
        resources.push_back(element(d.tile, e));
      }
    }
    for (const TransferDestination& d : t.destinations) resources.push_back(tile_count + std::size_t{d.tile});
    for (const std::size_t r : resources) phase.loads[r] = support::sat_add(phase.loads[r], t.words);

    // Pairing needs whole 64-bit items: 6 words between 8-byte aligned addresses qualify, 3 words
    // or an address ending in 4 do not. Transfers that fail still count in the loads above.
    const bool pairable = t.words >= 2 && t.words % 2 == 0 &&
                          std::all_of(t.source_addresses.begin(), t.source_addresses.end(), aligned8) &&
                          std::all_of(t.destinations.begin(), t.destinations.end(),
                                      [](const TransferDestination& d) { return aligned8(d.address); });
    if (!pairable) continue;
    std::vector<TransferDestination> destinations = t.destinations;
    std::sort(destinations.begin(), destinations.end());
    phase.transfers.push_back({std::move(destinations), std::move(resources), t.words, t.source});
  }
  phase.baseline_peak = peak_of(phase.loads);
  phase.baseline_spread = spread(phase.loads, tile_count);
  return phase;
}

// `mapping` goes from logical to execution tile and `inverse` goes back. Execution tiles pair by
// flipping the lowest bit, so 4 and 5 belong together.
std::vector<std::uint64_t> MappingPhase::paired_loads(std::span<const std::uint16_t> mapping,
                                                      std::span<const std::uint16_t> inverse) const {
  std::vector<std::uint64_t> loads = this->loads;
  for (const MappingTransfer& t : transfers) {
    const std::uint64_t partner = std::uint64_t{mapping[t.source_tile]} ^ 1u;
    // With an odd tile count the last execution tile has no partner: of 5 tiles, 4 ^ 1 gives 5,
    // which is out of range for `inverse`.
    if (partner >= tile_count) continue;
    bool complete = true;
    // A receiver's pair neighbour must also receive this transfer. Receivers on execution tiles 0
    // and 1 complete a pair; receivers on 0 and 2 do not. Only tiles are compared here, not
    // addresses.
    for (const TransferDestination& d : t.destinations) {
      const std::uint64_t other = std::uint64_t{mapping[d.tile]} ^ 1u;
      if (other >= tile_count) {
        complete = false;
        break;
      }
      const std::uint16_t logical = inverse[other];
      // The binary search relies on the destinations having been sorted by tile in make.
      const auto at = std::lower_bound(t.destinations.begin(), t.destinations.end(), logical,
                                       [](const TransferDestination& e, std::uint16_t tile) { return e.tile < tile; });
      if (at == t.destinations.end() || at->tile != logical) {
        complete = false;
        break;
      }
    }
    if (!complete) continue;
    // Exact, since pairable transfers have an even word count. For 8 words, the source's send
    // entry drops by 4, each receiver's entry drops by 4, and the source's partner gains 4 of send
    // work.
    const std::uint64_t half = t.words / 2;
    for (const std::size_t r : t.resources) loads[r] = support::sat_sub(loads[r], half);
    const std::size_t partner_send = inverse[partner];
    loads[partner_send] = support::sat_add(loads[partner_send], half);
  }
  return loads;
}

// Falling back to the baseline means a mapping never scores worse than unpaired traffic, even when
// the added send work overloads a busy partner.
Score MappingPhase::score(std::span<const std::uint16_t> mapping, std::span<const std::uint16_t> inverse) const {
  const std::vector<std::uint64_t> loads = paired_loads(mapping, inverse);
  const Score paired{peak_of(loads), spread(loads, tile_count)};
  const Score baseline{baseline_peak, baseline_spread};
  return paired < baseline ? paired : baseline;
}

std::expected<MappingTraffic, ExchangeLoweringError> MappingTraffic::make(const low::LowProgram& program,
                                                                         const place::Placement& placement) {
  KORVEL_INVARIANT(program.graph != nullptr, "a lowered program has its tile graph");
  const low::TileGraph& graph = *program.graph;
  MappingTraffic model;
  model.tile_count = graph.tile_count;
  // The phases are independent; the first error in phase order is reported.
  auto phases = support::parallel::map(
      graph.exchange_phases.size(), [&](std::size_t p) -> std::expected<MappingPhase, ExchangeLoweringError> {
        std::vector<PendingTransfer> transfers;
        for (const low::LogicalExchange& exchange : graph.exchange_phases[p].exchanges) {
          auto prepared = prepare_transfer(program, placement, exchange);
          if (!prepared) return std::unexpected(prepared.error());
          std::move(prepared->begin(), prepared->end(), std::back_inserter(transfers));
        }
        // Coalescing compares neighbours and their destinations by position, so it runs on the
        // prepared order. Sorting afterwards gives the resource lists and element indices an order
        // that does not depend on how destinations were listed.
        transfers = coalesce_pending_transfers(std::move(transfers));
        for (PendingTransfer& t : transfers) std::sort(t.destinations.begin(), t.destinations.end());
        return MappingPhase::make(transfers, graph.tile_count);
      });
  model.phases.reserve(phases.size());
  for (auto& built : phases) {
    if (!built) return std::unexpected(std::move(built.error()));
    model.phases.push_back(std::move(*built));
  }
  model.multiplicities = graph.exchange_multiplicities();
  return model;
}

Score MappingTraffic::score(std::span<const std::uint16_t> mapping) const {
  // Only a permutation of the program's tiles can be scored: anything else
  // would read out of range or credit tile 0.
  KORVEL_INVARIANT(mapping.size() == tile_count, "tile mapping of {} entries for {} tiles", mapping.size(),
                   tile_count);
  std::vector<std::uint16_t> inverse(tile_count, 0);
  std::vector<bool> seen(tile_count, false);
  for (std::size_t logical = 0; logical < mapping.size(); ++logical) {
    const std::uint16_t execution = mapping[logical];
    // The range test must come first, as it guards the lookup in `seen`. Together with the size
    // check, no repeats means every execution tile gets an inverse entry.
    KORVEL_INVARIANT(execution < tile_count && !seen[execution], "tile mapping is not a permutation at tile {}",
                     logical);
    seen[execution] = true;
    inverse[execution] = static_cast<std::uint16_t>(logical);
  }
  Score total{0, 0};
  const std::size_t count = std::min(phases.size(), multiplicities.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (multiplicities[i] == 0) continue;
    // The local `spread` hides the function of that name inside this loop.
    const auto [peak, spread] = phases[i].score(mapping, inverse);
    // Peaks add up across phases: a peak of 12 run 3 times and a peak of 5 run once total 41.
    total.first = support::sat_add(total.first, support::sat_mul(peak, multiplicities[i]));
    total.second = sat_add128(total.second, sat_mul128(spread, multiplicities[i]));
  }
  return total;
}

}  // namespace zaz_ozazoda::exchange::traffic
