// Implements zaz-ozazoda/planner/recipe.h.
#include <map>
#include <set>
#include <string>
#include <utility>

#include "support/error.h"
#include "zaz-ozazoda/mid/grouping.h"
#include "zaz-ozazoda/mid/packing.h"
#include "zaz-ozazoda/mid/rewrite.h"
#include "zaz-ozazoda/planner/recipe.h"

namespace zaz_ozazoda::planner::recipe {

using mid::MidProgram;
using mid::ProgramError;

namespace {

// Turns a value into text for an error message; T needs a `debug_write` overload in `mid`.
template <class T>
std::string debug_text(const T& value) {
  std::string out;
  mid::debug_write(out, value);
  return out;
}

// The number of positions a rotation wraps around: the length of the embedding when the map has
// one, otherwise every tile of the program.
std::size_t domain_size(const tensor::OwnerMap& owners, std::uint16_t tile_count) {
  return owners.embedding ? owners.embedding->size() : tile_count;
}

// Changes the program first and records the homes only when that succeeded, so a failure leaves
// `owners` as it was. A home already recorded for the same site is overwritten.
std::expected<void, ProgramError> apply_homes(MidProgram& program, const std::map<mid::ResultSite, tensor::OwnerMap>& homes,
                                              mid::OwnerChoices& owners) {
  mid::OwnerChoices choices;
  choices.results = homes;
  if (auto applied = program.apply_ownership(choices); !applied) return applied;
  for (const auto& [site, home] : homes) owners.results.insert_or_assign(site, home);
  return {};
}

}  // namespace

// Works from the owners the program has now, so it must run on the program built from this recipe
// before anything moves its results.
std::expected<void, ProgramError> Recipe::resolve_result_homes(const MidProgram& program) {
  if (legacy_result_bases.empty()) return {};
  std::map<mid::ResultSite, mid::MidValueId> results;
  for (auto& [site, value] : program.named_results()) results.insert_or_assign(std::move(site), value);
  // The field is emptied before the loop, so the early return above catches a second call.
  const auto bases = std::exchange(legacy_result_bases, {});
  for (const auto& [site, base] : bases) {
    if (auto valid = base.validate(1, program.tile_count); !valid) return std::unexpected(ProgramError(valid.error()));
    const auto result = results.find(site);
    if (result == results.end()) {
      return std::unexpected(ProgramError::invalid("legacy result home is unavailable at " + debug_text(site)));
    }
    KORVEL_INVARIANT(result->second.value < program.values.size(), "a named result is a value of the program");
    const std::size_t domain = domain_size(base, program.tile_count);
    // Adds the two rotations in `size_t`, so the sum cannot wrap at 16 bits, then reduces it. With
    // 64 positions, a base of 60 on a result rotated by 10 gives 70 % 64 = 6. An empty domain
    // gives 0 instead of dividing by zero.
    const std::size_t rotation =
        domain == 0 ? 0 : (std::size_t{base.rotation} + program.values[result->second.value].owners.rotation) % domain;
    // `emplace` refuses a site that already has an explicit home, and that conflict is reported
    // instead of letting one of the two win.
    if (!owners.results.emplace(site, tensor::OwnerMap(static_cast<std::uint16_t>(rotation), base.embedding)).second) {
      return std::unexpected(ProgramError::invalid("recipe mixes legacy and explicit result homes"));
    }
  }
  return {};
}

std::expected<void, error::LoweringError> Recipe::resolve_cast_choices(const MidProgram& program,
                                                                        const std::set<mid::WorkSite>& available) {
  if (!legacy_cast_sites.empty()) {
    // Ordinals count per source operation in walk order: casts from operations 3, 5, 3 become
    // (3,0), (5,0), (3,1). A different walk order would attach old choices to other casts.
    std::map<std::optional<graph::OperationId>, std::uint32_t> counters;
    for (const mid::MidOperation& operation : program.walk_operations()) {
      if (!mid::rewrite::fp8_cast(operation, program.values)) continue;
      std::uint32_t& counter = counters[operation.source];
      const LegacyCastSite pair{operation.source, counter};
      // Counts every FP8 cast, chosen or not; counting only the chosen ones would shift the later
      // ordinals.
      ++counter;
      if (legacy_cast_sites.erase(pair) == 0) continue;
      auto site = operation.work_site();
      if (!site) return std::unexpected(error::LoweringError::UnknownLegacyCastChoice{pair.first, pair.second});
      cast_before_copies.insert(std::move(*site));
    }
    // Each match was erased, so whatever remains names a cast this program does not contain. The
    // smallest such pair is reported.
    if (!legacy_cast_sites.empty()) {
      const LegacyCastSite& left = *legacy_cast_sites.begin();
      return std::unexpected(error::LoweringError::UnknownLegacyCastChoice{left.first, left.second});
    }
  }
  // An early operation with no available site adds nothing and is not an error, unlike an
  // unmatched legacy cast.
  const auto early = std::exchange(early_casts, {});
  for (const mid::WorkSite& site : available) {
    if (early.contains(site.source)) cast_before_copies.insert(site);
  }
  // Sites taken from early operations pass by construction; this check is for explicit choices and
  // those resolved from legacy casts.
  for (const mid::WorkSite& site : cast_before_copies) {
    if (!available.contains(site)) return std::unexpected(error::LoweringError::UnavailableCastChoice{site});
  }
  return {};
}

std::expected<void, ProgramError> Recipe::resolve_packing_choices(const MidProgram& program) {
  const auto rows = std::exchange(legacy_packing_rows, std::nullopt);
  if (!rows) return {};
  if (!packing.empty()) return std::unexpected(ProgramError::invalid("recipe mixes global and scoped packing choices"));
  // Collected apart from `packing`, so the recipe receives either the choices for all packable
  // copies or none.
  std::map<mid::WorkSite, mid::PanelPacking> choices;
  for (const mid::MidOperation& operation : program.walk_operations()) {
    const auto* copy = operation.kind.get_if<mid::MidOperationKind::Copy>();
    if (copy == nullptr || operation.inputs.size() != 1 || operation.results.size() != 1) continue;
    KORVEL_INVARIANT(operation.inputs.front().value < program.values.size() &&
                         operation.results.front().value < program.values.size(),
                     "a copy reads and writes values of the program");
    const auto& input = program.values[operation.inputs.front().value].tensor_type;
    const auto& result = program.values[operation.results.front().value];
    // Only F16 row-major input going to an F16 result is packed; other copies are skipped without
    // affecting the rest.
    const bool packable = input.format.precision == tensor::Precision::f16() &&
                          input.format.layout.order == tensor::ElementOrder::row_major() &&
                          result.tensor_type.format.precision == tensor::Precision::f16();
    if (!packable) continue;
    const auto layout = mid::packing::packing_layout(result.tensor_type, program.tile_count, *rows);
    if (!layout) continue;
    // The current owners must also suit the packed layout, whose tile count can differ from that
    // of the result's own layout.
    if (!result.owners.validate(layout->tiling.tile_count, program.tile_count)) {
      // The row count cannot be honoured everywhere: give the request up whole.
      packing.clear();
      return {};
    }
    auto site = operation.work_site();
    if (!site) return std::unexpected(ProgramError::invalid("legacy packing request cannot name an anonymous copy"));
    // Stores the result's present owners as the workspace's owners, so the choice no longer
    // depends on the global row count.
    choices.insert_or_assign(std::move(*site), mid::PanelPacking{*rows, result.owners});
  }
  packing = std::move(choices);
  return {};
}

std::expected<void, ProgramError> Recipe::resolve_legacy_grouping(MidProgram& program, bool diagnostic_checkpoints) {
  // Both requests are taken out of the recipe before any check, so they are cleared even when this
  // call fails.
  const std::uint64_t parallel = std::exchange(legacy_parallel_reductions, 0);
  const bool disjoint = std::exchange(legacy_disjoint_copy_sources, false);
  // Without a legacy request the program is left untouched; named groups in the recipe are not
  // applied here in that case.
  if (parallel < 2 && !disjoint) return {};
  if (!reduction_groups.empty()) {
    return std::unexpected(ProgramError::invalid("recipe mixes global and named reduction grouping"));
  }
  // With diagnostic checkpoints the count is consumed but proposes no groups.
  if (parallel >= 2 && !diagnostic_checkpoints) {
    mid::GroupProposal proposal = program.propose_reduction_groups(static_cast<std::size_t>(parallel));
    // The proposed homes go onto the program before the groups that were proposed along with them.
    if (auto applied = apply_homes(program, proposal.result_homes, owners); !applied) return applied;
    reduction_groups = std::move(proposal.groups);
  }
  if (auto grouped = program.group_reductions(reduction_groups); !grouped) return grouped;
  if (disjoint) {
    // Proposed from the program as it stands after grouping. Where a site also got a home from the
    // group proposal, this later one replaces it in `owners`.
    const auto homes = program.propose_preparation_homes(diagnostic_checkpoints);
    if (auto applied = apply_homes(program, homes, owners); !applied) return applied;
  }
  return {};
}

}  // namespace zaz_ozazoda::planner::recipe
