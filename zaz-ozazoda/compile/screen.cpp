#include "zaz-ozazoda/compile/screen.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "support/arith.h"
#include "support/debug.h"
#include "support/log.h"
#include "support/parallel.h"
#include "zaz-ozazoda/estimate/geometry_analysis.h"
#include "zaz-ozazoda/low/expand/expand.h"
#include "zaz-ozazoda/low/expand/movement.h"
#include "zaz-ozazoda/place/arena.h"
#include "zaz-ozazoda/place/driver.h"
#include "zaz-ozazoda/tensor/element_order.h"

namespace zaz_ozazoda::compile::screen {
namespace {

constexpr const char* kTarget = "zaz_ozazoda::compile::screen";

// Whole milliseconds since `start`.
std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Stages the qualifying copies of `operations`, repeat bodies included;
// returns how many it staged.
std::size_t stage_conversions(std::vector<mid::MidOperation>& operations, const std::vector<mid::MidValue>& values) {
  std::size_t staged = 0;
  for (mid::MidOperation& operation : operations) {
    if (auto* repeat = operation.kind.get_if<mid::MidRepeat>()) {
      staged += stage_conversions(repeat->body.operations, values);
      continue;
    }
    auto* copy = operation.kind.get_if<mid::MidOperationKind::Copy>();
    if (copy == nullptr || operation.inputs.size() != 1 || operation.results.size() != 1) continue;
    if (copy->packing != mid::PackingPolicy::Automatic) continue;
    if (copy->policy != mid::CopyPolicy::Automatic && copy->policy != mid::CopyPolicy::StageLogicalThenTransform) {
      continue;
    }
    const auto& source = low::element_at(values, operation.inputs.front().value, "value").tensor_type.format;
    const auto& destination = low::element_at(values, operation.results.front().value, "value").tensor_type.format;
    if (source.layout.order.kind() != tensor::ElementOrder::Kind::RowMajor) continue;
    if (source.precision != destination.precision || !low::expand::rearranged_on_tile(destination)) continue;
    copy->packing = mid::PackingPolicy::Staged;
    ++staged;
  }
  return staged;
}

struct Screened {
  std::shared_ptr<const low::TileGraph> graph;
  estimate::program::ProgramFootprint footprint;
  std::uint64_t expansion_ms = 0;
  std::uint64_t expansion_and_footprint_ms = 0;
};

// Measures the footprint of an expansion that began at `start`. Logs
// nothing, so that expansions running side by side still log in a fixed
// order (`log_geometry`).
std::expected<Screened, package::PackageBuildError> measure(low::expand::ExpandedGraph graph,
                                                            estimate::geometry::GeometryAnalysis& analysis,
                                                            std::chrono::steady_clock::time_point start) {
  if (!graph) return std::unexpected(package::PackageBuildError(std::move(graph.error())));
  const std::uint64_t expansion_ms = whole_ms_since(start);
  auto footprint = estimate::program::program_footprint_analyzed(**graph, analysis);
  if (!footprint) return std::unexpected(package::PackageBuildError(footprint.error()));
  return Screened{std::move(*graph), std::move(*footprint), expansion_ms, whole_ms_since(start)};
}

// Expands `program` (packing row-major sources on their tiles on request)
// and measures its footprint.
std::expected<Screened, package::PackageBuildError> expand_and_measure(
    const mid::MidProgram& program, const config::PipelineConfig& config,
    std::shared_ptr<low::expand::ExpansionCache> cache, bool pack_row_major_sources) {
  const auto start = std::chrono::steady_clock::now();
  estimate::geometry::GeometryAnalysis analysis;
  auto graph = low::expand::expand_tiles_analyzed(program, config.diagnostic_checkpoints, std::move(cache), analysis,
                                                  pack_row_major_sources);
  return measure(std::move(graph), analysis, start);
}

// Logged before the check so that a rejected program still shows its geometry.
void log_geometry(const Screened& screened, const mid::MidProgram& program, const config::PipelineConfig& config,
                  bool pack_row_major_sources) {
  const estimate::program::ProgramFootprint& footprint = screened.footprint;
  KORVEL_EVENT(Info, kTarget, "screened exchange table geometry", {"packed_sources", pack_row_major_sources},
               {"expansion_ms", screened.expansion_ms},
               {"expansion_and_footprint_ms", screened.expansion_and_footprint_ms},
               {"estimated_row_bytes", estimated_row_bytes(footprint)},
               {"heuristic_row_bytes", program.peak_memory.exchange_rows},
               {"geometry_fragments_per_tile", footprint.fragments_per_tile},
               {"fragment_limit", config.exchange_transfer_limit_per_tile},
               {"row_bytes_tile", footprint.row_bytes_tile}, {"fragments_tile", footprint.fragments_tile},
               {"row_budget", config.exchange_table_budget_bytes});
  KORVEL_EVENT(Info, kTarget, "busiest exchange row tile", {"tile", footprint.row_bytes_tile},
               {"shares", support::debug(footprint.row_shares)});
}

using Measured = std::expected<Screened, package::PackageBuildError>;

enum class Expansion { Plain, Packed, Staged };

// A program likely over a limit has its plain expansion made beside the
// first alternative, which then nearly always is the one kept: one after the
// other, the second added its whole time to the compile. Each holds a whole
// tile graph while it is measured, half a gigabyte on the whole chip. A
// later alternative is made only once those have failed: made ahead beside
// them it was the slowest of the three and dropped unseen (six of the ViT's
// fifteen seconds of expansion).
constexpr std::size_t kExpansionsAtOnce = 2;

}  // namespace

std::optional<mid::MidProgram> with_staged_row_major_conversions(const mid::MidProgram& program) {
  mid::MidProgram staged = program;
  if (stage_conversions(staged.operations, staged.values) == 0) return std::nullopt;
  return staged;
}

std::uint64_t estimated_row_bytes(const estimate::program::ProgramFootprint& footprint) {
  if (footprint.estimated_row_bytes) return *footprint.estimated_row_bytes;
  const std::uint64_t words =
      support::sat_add(footprint.exchange_phases, support::sat_mul(9, footprint.fragments_per_tile));
  return support::sat_mul(4, words);
}

std::expected<void, package::PackageBuildError> check_transfer_limit(std::uint64_t fragments_per_tile,
                                                                     std::uint64_t limit,
                                                                     std::optional<std::uint16_t> tile) {
  if (fragments_per_tile > limit) {
    return std::unexpected(package::PackageBuildError::ExchangeTransferLimitExceeded{fragments_per_tile, limit, tile});
  }
  return {};
}

std::expected<void, package::PackageBuildError> check_row_budget(std::uint64_t estimated_row_bytes,
                                                                 std::uint64_t budget,
                                                                 std::optional<std::uint16_t> tile) {
  if (estimated_row_bytes > budget) {
    return std::unexpected(package::PackageBuildError::ExchangeBudgetExceeded{estimated_row_bytes, budget, tile});
  }
  return {};
}

std::expected<void, package::PackageBuildError> check_footprint(const estimate::program::ProgramFootprint& footprint,
                                                                const config::PipelineConfig& config) {
  auto checked = check_transfer_limit(footprint.fragments_per_tile, config.exchange_transfer_limit_per_tile,
                                      footprint.fragments_tile);
  if (checked) {
    checked =
        check_row_budget(estimated_row_bytes(footprint), config.exchange_table_budget_bytes, footprint.row_bytes_tile);
  }
  if (!checked) {
    const bool fragments = checked.error().is<package::PackageBuildError::ExchangeTransferLimitExceeded>();

    KORVEL_EVENT(Warn, kTarget, "screened program breaks a per-tile exchange limit",
                 {"limit", fragments ? "transfer fragments" : "exchange table bytes"},
                 {"tile", fragments ? footprint.fragments_tile : footprint.row_bytes_tile},
                 {"amount", fragments ? footprint.fragments_per_tile : estimated_row_bytes(footprint)},
                 {"maximum", fragments ? config.exchange_transfer_limit_per_tile : config.exchange_table_budget_bytes},
                 {"error", checked.error().message()});
  }
  return checked;
}

std::expected<low::LowProgram, package::PackageBuildError> expand_and_screen(
    const mid::MidProgram& program, const config::PipelineConfig& config,
    std::shared_ptr<low::expand::ExpansionCache> cache) {
  // Row-major data written into panel layouts arrives one panel segment per
  // fragment; a rearrangement on a tile spares that, at the cost of its
  // cycles, so only a program over a limit pays for it. Staged, the
  // converted rows arrive whole and their destination rearranges them: of
  // the two ways the one with the fewest fragments, the least table space
  // and the least exchange to schedule. Packed on its own source tile
  // first, a piece carries a run of rows but still goes out in pieces to
  // every tile that reads it: on the encoder layer that multiplied the
  // transfers of its largest phases and doubled the compile, so it is tried
  // when staging does not fit. They are judged in that order, and the first
  // that fits is kept.
  // Each expansion takes seconds on the whole chip, so the plain one is made
  // beside the first alternative, sharing the cache, when the planner's own
  // row estimate already lies over the budget (the plain one then rarely
  // fits); otherwise, and for every later alternative, one at a time once
  // those before have failed. An expansion made ahead whose turn never comes
  // is dropped unseen, so the outcome and the log are those of trying them
  // one after the other.
  const bool pack = low::expand::packs_row_major_sources(program.operations, program.values);
  const bool likely_over = program.peak_memory.exchange_rows > config.exchange_table_budget_bytes;
  std::optional<mid::MidProgram> staged;
  std::vector<Expansion> order{Expansion::Plain};
  const auto add_alternatives = [&] {
    staged = with_staged_row_major_conversions(program);
    if (staged) order.push_back(Expansion::Staged);
    if (pack) order.push_back(Expansion::Packed);
  };
  if (likely_over) add_alternatives();

  std::array<std::optional<Measured>, 3> measured;
  const auto slot = [&](Expansion expansion) -> std::optional<Measured>& {
    return measured[static_cast<std::size_t>(expansion)];
  };
  const auto expand_one = [&](Expansion expansion) {
    const mid::MidProgram& source = expansion == Expansion::Staged ? *staged : program;
    slot(expansion).emplace(expand_and_measure(source, config, cache, expansion != Expansion::Plain));
  };
  // Makes the k-th expansion of `order` unless it is made, and, for the
  // first, the next one beside it.
  const auto make = [&](std::size_t k) {
    if (slot(order[k])) return;
    const std::size_t count = k == 0 ? std::min(order.size(), kExpansionsAtOnce) : 1;
    if (count == 1) {
      expand_one(order[k]);
      return;
    }
    // Made together, the expansions lower what they share once (the
    // operations before the first copy that packing or staging changes).
    std::vector<low::expand::ExpansionRequest> requests;
    for (std::size_t i = 0; i < count; ++i) {
      const Expansion expansion = order[k + i];
      requests.push_back({expansion == Expansion::Staged ? &*staged : &program, expansion != Expansion::Plain});
    }
    std::vector<estimate::geometry::GeometryAnalysis> analyses(count);
    const auto start = std::chrono::steady_clock::now();
    low::expand::expand_tiles_shared(requests, config.diagnostic_checkpoints, cache, analyses,
                                     [&](std::size_t i, low::expand::ExpandedGraph graph) {
                                       slot(order[k + i]).emplace(measure(std::move(graph), analyses[i], start));
                                     });
  };
  const auto project = [&](Screened& screened) {
    return low::LowProgram::project(std::move(screened.graph), config.diagnostic_checkpoints);
  };

  make(0);
  Measured& plain = *slot(Expansion::Plain);
  if (!plain) return std::unexpected(std::move(plain.error()));
  log_geometry(*plain, program, config, false);
  auto fits = check_footprint(plain->footprint, config);
  if (fits) return project(*plain);
  if (!likely_over) add_alternatives();

  // Only the footprint of a rejected expansion is still needed. Its graph
  // goes before the next expansion is made, or, when that one was made
  // beside it, once that one is judged: a whole-chip graph takes a third of
  // a second to let go, and two go side by side.
  std::vector<std::shared_ptr<const low::TileGraph>> rejected;
  const auto let_go = [&] {
    support::parallel::for_each(rejected.size(), [&](std::size_t i) { rejected[i].reset(); });
    rejected.clear();
  };
  rejected.push_back(std::move(plain->graph));

  for (std::size_t k = 1; k < order.size(); ++k) {
    if (!slot(order[k])) let_go();
    make(k);
    Measured& alternative = *slot(order[k]);
    if (!alternative) return std::unexpected(std::move(alternative.error()));
    const bool staging = order[k] == Expansion::Staged;
    log_geometry(*alternative, staging ? *staged : program, config, true);
    const Screened& before = *plain;
    KORVEL_EVENT(Info, kTarget,
                 staging ? "staged row-major conversions to meet the per-tile exchange limits"
                         : "packed row-major sources on their tiles to meet the per-tile exchange limits",
                 {"row_bytes_before", estimated_row_bytes(before.footprint)},
                 {"row_bytes_after", estimated_row_bytes(alternative->footprint)},
                 {"fragments_before", before.footprint.fragments_per_tile},
                 {"fragments_after", alternative->footprint.fragments_per_tile});
    if (check_footprint(alternative->footprint, config)) {
      let_go();
      return project(*alternative);
    }
    rejected.push_back(std::move(alternative->graph));
  }
  let_go();
  return std::unexpected(std::move(fits.error()));
}

std::expected<std::pair<low::LowProgram, place::Placement>, package::PackageBuildError> expand_and_place(
    const mid::MidProgram& program, const config::PipelineConfig& config) {
  auto low = expand_and_screen(program, config, low::expand::ExpansionCache::make(true));
  if (!low) return std::unexpected(std::move(low.error()));
  const std::vector<memory::AddressRange> ranges = place::default_base_ranges();
  auto placement = place::place_with_auxiliary(*low, ranges, 0, {});
  if (!placement) return std::unexpected(package::PackageBuildError(std::move(placement.error())));
  return std::pair{std::move(*low), std::move(*placement)};
}

}  // namespace zaz_ozazoda::compile::screen
