// Implements zaz-ozazoda/exchange/snapshot.h.
// Capturing a placed program's exchange phases as a snapshot.
#include <map>
#include <string>
#include <vector>

#include "support/arith.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/parallel.h"
#include "zaz-ozazoda/exchange/prepare.h"
#include "zaz-ozazoda/exchange/snapshot.h"
#include "zaz-ozazoda/storage/traversal.h"
#include "zaz-ozazoda/storage/view.h"

namespace zaz_ozazoda::exchange {

namespace {

using zaz_ozazoda::storage::movement::CopyOrder;

const low::BlockValue& value_of(const low::TileGraph& graph, low::BlockValueId id) {
  return low::element_at(graph.values, id.value, "block value");
}

// Only lengths are written, not start positions, so views of equal size at different offsets give
// the same text and fall under the same traffic key in phase_traffic.
std::string extent_lengths(std::span<const tensor::ShardExtent> extents) {
  std::vector<std::uint32_t> lengths;
  lengths.reserve(extents.size());
  for (const tensor::ShardExtent& e : extents) lengths.push_back(e.logical_extent());
  return support::debug(lengths);
}

// Shape and format of the value, its shard and the view, as text.
std::string description(const low::TileGraph& graph, const low::ShardView& view) {
  const low::BlockValue& value = value_of(graph, view.shard);
  // The tile is left out of the text on purpose of grouping: values that differ only in their tile
  // or offsets describe themselves identically.
  return support::debug(value.tensor_type.shape) + " " + support::debug(value.tensor_type.format) +
         "; shard=" + extent_lengths(value.extents) + "; view=" + extent_lengths(view.extents);
}

// The label is built from the first exchange and its first destination alone; further exchanges of
// the phase do not show in it.
std::string phase_label(const low::TileGraph& graph, const low::ExchangePhase& phase) {
  std::string label = "op ";
  // The operation is optional, so a label starts with "op Some(7) " or "op None ".
  label += phase.provenance.operation ? "Some(" + std::to_string(phase.provenance.operation->value) + ")" : "None";
  label += ' ';
  label += support::debug(phase.provenance.reason);
  label += ": ";
  // Guards the front() calls below; such a phase keeps a label that ends after the reason and
  // colon.
  if (phase.exchanges.empty() || phase.exchanges.front().destinations.empty()) return label;
  const low::LogicalExchange& first = phase.exchanges.front();
  const low::BlockValue& source = value_of(graph, first.source.shard);
  const low::BlockValue& destination = value_of(graph, first.destinations.front().shard);
  label += support::debug(source.tensor_type.shape) + " " + support::debug(source.tensor_type.format.precision) +
           " " + support::debug(source.tensor_type.format.layout.order) + " -> " +
           support::debug(destination.tensor_type.shape) + " " +
           support::debug(destination.tensor_type.format.layout.order);
  return label;
}

// Sums the phase's exchanges under text keys made of copy order, source description and
// destination description. The first view that fails to bind, validate or traverse ends the whole
// phase with its error.
std::expected<std::map<std::string, ExchangeTrafficSummary>, ExchangeLoweringError> phase_traffic(
    const low::TileGraph& graph, const low::ExchangePhase& phase) {
  std::map<std::string, ExchangeTrafficSummary> traffic;
  for (const low::LogicalExchange& exchange : phase.exchanges) {
    const CopyOrder order = exchange.span_order(graph.values);
    // Serves as a check here: an error is passed on, and the bound result is not read further.
    auto bound = exchange.source.bind(graph.values);
    if (!bound) return std::unexpected(bound.error());
    const low::BlockValue& source = value_of(graph, exchange.source.shard);
    const auto shard = source.stored_shard();
    // The view is checked against the stored shard before a traversal is built over the same pair.
    if (auto valid = zaz_ozazoda::storage::validate_view(shard, exchange.source.extents); !valid) {
      return std::unexpected(valid.error());
    }
    // Panels has a traversal of its own; the other orders share byte_traversal, whose last
    // argument is true for Physical alone.
    auto walk = order == CopyOrder::Panels
                    ? zaz_ozazoda::storage::traversal::panel_byte_traversal(shard, exchange.source.extents)
                    : zaz_ozazoda::storage::traversal::byte_traversal(shard, exchange.source.extents,
                                                                       order == CopyOrder::Physical);
    if (!walk) return std::unexpected(walk.error());
    const std::uint64_t bytes = walk->byte_len();

    const std::string source_description = description(graph, exchange.source);
    // Holds one tile entry per destination view, so a tile named by two views of the same
    // description is listed, and counted, twice.
    std::map<std::string, std::vector<std::uint16_t>> groups;
    for (const low::ShardView& destination : exchange.destinations) {
      groups[description(graph, destination)].push_back(value_of(graph, destination.shard).tile);
    }
    for (const auto& [group, tiles] : groups) {
      ExchangeTrafficSummary& summary =
          traffic[support::debug(order) + ": " + source_description + " -> " + group];
      // An exchange counts once in each group it reaches. With 100 bytes and three destinations,
      // two of them alike, the pair's key gains 1 transfer, 100 sent and 200 received, the other
      // key 1, 100 and 100; sent bytes summed over keys can therefore exceed one send per
      // exchange.
      summary.logical_transfers = support::sat_add(summary.logical_transfers, 1);
      summary.transmitted_bytes = support::sat_add(summary.transmitted_bytes, bytes);
      summary.received_bytes =
          support::sat_add(summary.received_bytes, support::sat_mul(bytes, static_cast<std::uint64_t>(tiles.size())));
      summary.source_tiles.insert(source.tile);
      summary.destination_tiles.insert(tiles.begin(), tiles.end());
    }
  }
  return traffic;
}

}  // namespace

std::expected<ExchangeScheduleSnapshot, ExchangeLoweringError> capture_exchange_schedule(
    const low::LowProgram& program, const place::Placement& placement) {
  KORVEL_INVARIANT(program.graph != nullptr, "a lowered program has its tile graph");
  const low::TileGraph& graph = *program.graph;
  // Computed once ahead of the map, because every prepare_phase call takes the same bases.
  auto bases = repeat_source_bases(program, placement);
  if (!bases) return std::unexpected(bases.error());
  // Phases may be handled concurrently, so the lambda only returns its own problem; the snapshot's
  // maps are filled afterwards in a plain loop.
  auto problems = support::parallel::try_map(
      graph.exchange_phases.size(), [&](std::size_t i) -> std::expected<ExchangeScheduleProblem, ExchangeLoweringError> {
        const low::ExchangePhase& phase = graph.exchange_phases[i];
        auto transfers = prepare_phase(program, placement, phase, *bases);
        if (!transfers) return std::unexpected(transfers.error());
        return schedule_problem(phase.id, *transfers);
      });
  if (!problems) return std::unexpected(problems.error());

  ExchangeScheduleSnapshot snapshot;
  snapshot.tile_count = graph.tile_count;
  snapshot.phases = std::move(*problems);
  for (const low::ExchangePhase& phase : graph.exchange_phases) {
    // Labels and traffic are keyed by the phase id, not by its position in the graph, so ids must
    // be unique or a later phase replaces an earlier entry.
    snapshot.phase_labels[phase.id.value] = phase_label(graph, phase);
    auto traffic = phase_traffic(graph, phase);
    // The snapshot is still local, so a failure here discards the phases already captured and the
    // caller gets only the error.
    if (!traffic) return std::unexpected(traffic.error());
    snapshot.phase_traffic[phase.id.value] = std::move(*traffic);
  }
  return snapshot;
}

}  // namespace zaz_ozazoda::exchange
