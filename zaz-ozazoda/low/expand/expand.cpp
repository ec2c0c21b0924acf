#include "zaz-ozazoda/low/expand/expand.h"

#include <chrono>

#include "support/log.h"
#include "zaz-ozazoda/low/expand/builder.h"
#include "zaz-ozazoda/low/expand/relay.h"
#include "zaz-ozazoda/low/initialization.h"
#include "zaz-ozazoda/low/passes.h"

namespace zaz_ozazoda::low::expand {

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration elapsed) {
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

// (source, results of the last operation) for every run of top-level
// operations with one source graph operation.
std::vector<std::pair<graph::OperationId, std::vector<mid::MidValueId>>> operation_results(
    std::span<const mid::MidOperation> operations) {
  std::vector<std::pair<graph::OperationId, std::vector<mid::MidValueId>>> out;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const mid::MidOperation& operation = operations[i];
    if (!operation.source) continue;
    if (i + 1 < operations.size() && operations[i + 1].source == operation.source) continue;
    out.emplace_back(*operation.source, operation.results);
  }
  return out;
}

}  // namespace

std::expected<std::shared_ptr<const TileGraph>, ExpansionError> expand_tiles_analyzed(
    const mid::MidProgram& program, bool checkpoints, std::shared_ptr<ExpansionCache> cache,
    estimate::geometry::GeometryAnalysis& geometry, bool pack_row_major_sources) {
  if (program.tile_count == 0) return std::unexpected(ExpansionError{ExpansionError::EmptyTileGroup{}});
  const auto started = Clock::now();

  auto made = TileGraphBuilder::make(program);
  if (!made) return std::unexpected(made.error());
  TileGraphBuilder& builder = *made;
  builder.cache = std::move(cache);
  builder.pack_row_major_sources = pack_row_major_sources;

  auto schedule = builder.build_region(program.operations, checkpoints);
  if (!schedule) return std::unexpected(schedule.error());

  const auto has_views = [&](mid::MidValueId value) {
    return value.value < builder.views.size() && !builder.views[value.value].empty();
  };
  for (const mid::MidInput& input : program.inputs) {
    if (!has_views(input.value)) return std::unexpected(ExpansionError{ExpansionError::UnknownValue{input.value}});
  }
  for (mid::MidValueId value : program.yields) {
    if (!has_views(value)) return std::unexpected(ExpansionError{ExpansionError::UnknownValue{value}});
  }

  auto graph = std::make_shared<TileGraph>();
  graph->values = std::move(builder.shards);
  graph->exchange_phases = std::move(builder.exchange_phases);
  graph->inputs = program.inputs;
  graph->schedule = std::move(*schedule);
  graph->kernel_runs = std::move(builder.kernel_runs);
  graph->local_copies = std::move(builder.local_copies);
  graph->value_views = std::move(builder.views);
  graph->yields = program.yields;
  graph->mid_values = std::move(builder.values);
  graph->operation_results = operation_results(program.operations);
  graph->tile_count = program.tile_count;
  graph->load_time_padding = false;
  const double build_ms = milliseconds(Clock::now() - started);

  const auto simplify_started = Clock::now();
  if (auto simplified = passes::simplify(*graph); !simplified) {
    return std::unexpected(ExpansionError::storage(simplified.error()));
  }
  const double simplify_ms = milliseconds(Clock::now() - simplify_started);

  const auto relay_started = Clock::now();
  if (auto relayed = relay::select(*graph, geometry); !relayed) return std::unexpected(relayed.error());
  const double relay_ms = milliseconds(Clock::now() - relay_started);

  initialization::omit_unread_fp8_input_padding(*graph);
  initialization::reuse_finite_padding(*graph);

  KORVEL_EVENT(Debug, "zaz_ozazoda::low::expand", "built logical tile schedule", {"shards", graph->values.size()},
               {"exchange_phases", graph->exchange_phases.size()}, {"build_ms", build_ms},
               {"simplify_ms", simplify_ms}, {"relay_ms", relay_ms});
  builder.cache.reset();
  builder.kernel_metadata.clear();
  return std::shared_ptr<const TileGraph>(std::move(graph));
}

}  // namespace zaz_ozazoda::low::expand
