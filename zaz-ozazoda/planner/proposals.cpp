/*
 * Builds the list of recipes to try next around an incumbent. `proposals` copies the incumbent
 * recipe, changes one aspect of the copy and hands it to `Recorder`, which may add up to three
 * variants right behind it, so output order follows the order of the `record` calls.
 * `owner_mapping` bypasses the recorder: it scores tile permutations from `block_transpose`
 * against the identity and appends at most one remapped recipe. `plan_swaps` is a separate entry
 * point that shares neither the plan budget nor the variants.
 */
#include "zaz-ozazoda/planner/proposals.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/log.h"
#include "support/parallel.h"
#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/exchange/traffic.h"

namespace zaz_ozazoda::planner::proposals {

using graph::OperationId;
using graph::ValueId;
using mid::CastStorage;
using recipe::Recipe;

namespace {

constexpr std::string_view kTarget = "zaz_ozazoda::planner::proposals";
constexpr std::uint16_t kRowCounts[] = {32, 64, 128, 256};
// Applies per operation in `other_plans` and limits growth: with four alternatives and one result
// that can be opened, an operation yields 4 + 4 + 1 = 9 calls to `record`, each adding up to four
// proposals.
constexpr std::size_t kPlanBudget = 4;

using Spread = exchange::traffic::Spread;

// Collects digits from the lowest up and reverses them at the end: 305 is gathered as 5, 0, 3.
// Zero needs its own return because the loop would produce an empty string for it.
std::string spread_text(Spread value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return std::string(digits.rbegin(), digits.rend());
}

CastStorage other(CastStorage storage) {
  return storage == CastStorage::Separate ? CastStorage::ReuseIfSmaller : CastStorage::Separate;
}

class Recorder {
 public:
  Recorder(const Recipe& incumbent, bool diagnostic_checkpoints)
      : incumbent_(incumbent), diagnostic_checkpoints_(diagnostic_checkpoints) {}

  // Appends the recipe, its storage flip, then the lean recipe and its flip, leaving out those
  // that do not apply. `touched` names the operations whose site choices may no longer fit and
  // whose cast storage gets flipped; an empty set yields exactly one proposal.
  void record(Recipe recipe, const std::set<OperationId>& touched) {
    std::vector<Recipe> variants;
    const bool has_site_choices =
        !recipe.packing.empty() || !recipe.reduction_groups.empty() || !recipe.owners.results.empty();
    // Packing, reduction groups and owners are deliberately not compared here. A recipe that
    // changes only those keeps them, otherwise a group proposal would at once lose the result
    // homes it has just set for its touched operations.
    const bool changed = recipe.plans != incumbent_.plans || recipe.open_boundaries != incumbent_.open_boundaries ||
                         recipe.cast_before_copies != incumbent_.cast_before_copies;
    std::optional<Recipe> without_stale;
    if (has_site_choices && changed) {
      Recipe lean = recipe;
      std::erase_if(lean.packing, [&](const auto& entry) { return touched.contains(entry.first.source); });
      std::erase_if(lean.owners.results, [&](const auto& entry) { return touched.contains(entry.first.work.source); });
      // One touched member drops the whole group, since a group is a joint choice of its members
      // and is not trimmed to the untouched ones.
      std::erase_if(lean.reduction_groups, [&](const mid::ReductionGroup& group) {
        return std::any_of(group.members.begin(), group.members.end(),
                           [&](const mid::WorkSite& member) { return touched.contains(member.source); });
      });
      if (lean != recipe) without_stale = std::move(lean);
    }
    variants.push_back(std::move(recipe));
    if (without_stale) variants.push_back(std::move(*without_stale));
    for (Recipe& variant : variants) {
      std::optional<Recipe> flipped;
      // The flip has to be taken before the next line moves the variant away.
      if (!touched.empty() && !diagnostic_checkpoints_) flipped = flip(variant, touched);
      out_.push_back(RecipeProposal{std::move(variant), std::nullopt});
      if (flipped) out_.push_back(RecipeProposal{std::move(*flipped), std::nullopt});
    }
  }

  std::vector<RecipeProposal> take() && { return std::move(out_); }

 private:
  // Inverts the storage choice at operator level: with a default of `Separate` and no entry, the
  // operation gets `ReuseIfSmaller`. An operation's site entries play no part in finding the
  // current value.
  static Recipe flip(const Recipe& recipe, const std::set<OperationId>& touched) {
    KORVEL_INVARIANT(recipe.cast_storage.has_value(), "candidate recipe has effective defaults");
    Recipe flipped = recipe;
    mid::CastStoragePolicy& policy = *flipped.cast_storage;
    for (OperationId g : touched) {
      const auto entry = policy.operators.find(g);
      const CastStorage now = entry != policy.operators.end() ? entry->second : policy.default_;
      policy.operators.insert_or_assign(g, other(now));
      // Site entries outrank operator entries when a choice is looked up, so any left behind would
      // hide the flipped value.
      std::erase_if(policy.sites, [&](const auto& site) { return site.first.source == g; });
    }
    return flipped;
  }

  // Held by reference, so the incumbent recipe must outlive the recorder.
  const Recipe& incumbent_;
  bool diagnostic_checkpoints_;
  std::vector<RecipeProposal> out_;
};

// Every alternative of `op` other than its current plan, up to the budget.
std::vector<const plan::OperatorPlan*> other_plans(const candidate::Candidate& incumbent, OperationId op) {
  std::vector<const plan::OperatorPlan*> plans;
  const auto alternatives = incumbent.alternatives.find(op);
  if (alternatives == incumbent.alternatives.end()) return plans;
  const auto current = incumbent.recipe.plans.find(op);
  for (const plan::OperatorPlan& alternative : alternatives->second) {
    if (plans.size() == kPlanBudget) break;
    if (current != incumbent.recipe.plans.end() && current->second == alternative) continue;
    plans.push_back(&alternative);
  }
  return plans;
}

// Adds a proposal only if a block transpose lowers the modelled cycles below those of the identity
// mapping; otherwise `out` is left as it was.
void owner_mapping(const graph::ComputeGraph& graph, const candidate::Candidate& incumbent,
                   const exchange::traffic::MappingTraffic& traffic, std::vector<RecipeProposal>& out) {
  const mid::MidProgram& program = incumbent.program;
  const std::uint16_t n = program.tile_count;
  std::vector<std::uint16_t> identity(n);
  for (std::uint16_t i = 0; i < n; ++i) identity[i] = i;
  const auto baseline = traffic.score(identity);

  // Candidate block sizes are the full tile count plus the strides and spans found in the
  // program's layouts. A stride of 4 over 8 partitions contributes 4 and 32, provided they fit in
  // `n`.
  std::set<std::uint16_t> blocks{n};
  for (const mid::MidValue& value : program.values) {
    for (const tensor::AxisTiling& axis : value.tensor_type.format.layout.tiling.axes) {
      if (!axis.tile_stride) continue;
      const std::uint64_t stride = *axis.tile_stride;
      const std::uint64_t span = std::min<std::uint64_t>(stride * axis.partitions, 65'535);
      for (std::uint64_t size : {stride, span}) {
        if (size >= 2 && size <= n) blocks.insert(static_cast<std::uint16_t>(size));
      }
    }
  }

  std::vector<std::pair<std::uint16_t, std::uint16_t>> shapes;  // (block, width)
  // Widths 1 and `s` are skipped because both give the identity. A block of 12 gives widths 2, 3,
  // 4 and 6; a prime block gives none.
  for (std::uint16_t s : blocks) {
    if (s < 3) continue;
    for (std::uint16_t b = 2; b < s; ++b) {
      if (s % b == 0) shapes.emplace_back(s, b);
    }
  }
  // Each score walks every phase's transfers: scored on the pool, chosen in order.
  const auto scores = support::parallel::map(shapes.size(), [&](std::size_t i) {
    return traffic.score(block_transpose(n, shapes[i].first, shapes[i].second));
  });
  const std::int32_t scored = static_cast<std::int32_t>(shapes.size());
  std::optional<std::size_t> best;
  auto best_score = baseline;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const auto& score = scores[i];
    if (support::log::enabled(support::log::Level::Debug, kTarget)) {
      support::log::emit(support::log::Level::Debug, kTarget, "modelled owner mapping",
                         {{"block", shapes[i].first},
                          {"width", shapes[i].second},
                          {"cycles", score.first},
                          {"pressure", spread_text(score.second)}});
    }
    // Fewer cycles than the baseline are required, so lower pressure at equal cycles is not
    // enough. The strict comparison with the best keeps the earliest shape on a tie.
    if (score.first < baseline.first && score < best_score) {
      best_score = score;
      best = i;
    }
  }
  support::log::emit(support::log::Level::Info, kTarget, "screened ownership proposal by exchange resource load",
                     {{"candidates", scored},
                      {"baseline_cycles", baseline.first},
                      {"candidate_cycles", best_score.first},
                      {"baseline_pressure", spread_text(baseline.second)},
                      {"candidate_pressure", spread_text(best_score.second)}});
  if (!best) return;
  auto remapped = incumbent.recipe.remapped(graph, block_transpose(n, shapes[*best].first, shapes[*best].second), n);
  if (!remapped) {
    support::log::emit(support::log::Level::Info, kTarget, "could not propose owner mapping",
                       {{"error", remapped.error().message()}});
    return;
  }
  // Positive, because `best` is set only for a score with fewer cycles than the baseline. The next
  // line clamps at zero: an estimate of 100 with a saving of 130 becomes 0 and does not wrap.
  const std::uint64_t saving = baseline.first - best_score.first;
  const std::uint64_t cycles = program.estimated_cycles > saving ? program.estimated_cycles - saving : 0;
  out.push_back(RecipeProposal{std::move(*remapped), cycles});
}

}  // namespace

std::vector<Recipe> plan_swaps(const candidate::Candidate& incumbent) {
  std::vector<Recipe> swaps;
  for (const auto& [op, alternatives] : incumbent.alternatives) {
    const auto current = incumbent.recipe.plans.find(op);
    for (const plan::OperatorPlan& alternative : alternatives) {
      // An operation with no plan in the incumbent recipe has nothing to skip, so each of its
      // alternatives becomes a swap.
      if (current != incumbent.recipe.plans.end() && current->second == alternative) continue;
      Recipe r = incumbent.recipe;
      r.plans.insert_or_assign(op, alternative);
      swaps.push_back(std::move(r));
    }
  }
  return swaps;
}

std::vector<std::uint16_t> block_transpose(std::uint16_t tile_count, std::uint16_t block, std::uint16_t width) {
  KORVEL_INVARIANT(block > 0 && width > 0 && block % width == 0, "a block is read in whole rows");
  std::vector<std::uint16_t> mapping(tile_count);
  for (std::uint32_t i = 0; i < tile_count; ++i) {
    const std::uint32_t r = i % block;
    const std::uint32_t g = i - r;
    // Position `r` in a block sits at row `r / width`, column `r % width`, and moves to column
    // times row count plus row. With 14 tiles, block 6 and width 3, tiles 0 to 5 map to 0, 2, 4,
    // 1, 3, 5, tiles 6 to 11 follow the same pattern offset by 6, and tiles 12 and 13 stay put.
    mapping[i] = g + block > tile_count ? static_cast<std::uint16_t>(i)
                                        : static_cast<std::uint16_t>(g + r / width + (r % width) * (block / width));
  }
  return mapping;
}

std::vector<RecipeProposal> proposals(const graph::ComputeGraph& graph, const compile::config::PipelineConfig& config,
                                      const candidate::Candidate& incumbent,
                                      const exchange::traffic::MappingTraffic* traffic) {
  const Recipe& base = incumbent.recipe;
  const bool diagnostic = config.diagnostic_checkpoints;
  Recorder recorder(base, diagnostic);

  std::set<OperationId> storage_operations;
  for (const mid::WorkSite& site : incumbent.cast_storage_sites) storage_operations.insert(site.source);

  // The unchanged base never gets a lean variant, but outside diagnostic mode it is followed by a
  // copy with the storage of all these operations flipped at once.
  recorder.record(base, storage_operations);

  if (!diagnostic) {
    KORVEL_INVARIANT(base.cast_storage.has_value(), "candidate recipe has effective defaults");
    for (const mid::WorkSite& site : incumbent.cast_storage_sites) {
      Recipe r = base;
      mid::CastStoragePolicy& policy = *r.cast_storage;
      const auto by_site = policy.sites.find(site);
      const auto by_operation = policy.operators.find(site.source);
      // The most specific entry wins: site, then operation, then the default. The flip is stored
      // at site level so that the operation's other sites keep their choice.
      const CastStorage now = by_site != policy.sites.end()              ? by_site->second
                              : by_operation != policy.operators.end() ? by_operation->second
                                                                       : policy.default_;
      policy.sites.insert_or_assign(site, other(now));
      recorder.record(std::move(r), {});
    }
  }

  for (std::uint16_t rows : kRowCounts) {
    std::map<mid::WorkSite, mid::PanelPacking> packing;
    for (const auto& [site, options] : incumbent.packing_options) {
      const auto option = std::find_if(options.begin(), options.end(),
                                       [&](const mid::PanelPacking& p) { return p.rows == rows; });
      if (option != options.end()) packing.emplace(site, *option);
    }
    // Sites that do not offer this row count are left out of the map. If no site offers it and the
    // base has no packing either, both maps are empty and nothing is recorded.
    if (packing == base.packing) continue;
    Recipe r = base;
    r.packing = std::move(packing);
    recorder.record(std::move(r), storage_operations);
  }

  for (const mid::GroupProposal& proposal : incumbent.group_proposals) {
    Recipe r = base;
    // The groups are replaced as a whole, while the result homes are merged into the base's
    // owners, so homes of other sites survive.
    r.reduction_groups = proposal.groups;
    std::set<OperationId> touched;
    for (const auto& [site, home] : proposal.result_homes) {
      r.owners.results.insert_or_assign(site, home);
      touched.insert(site.work.source);
    }
    recorder.record(std::move(r), touched);
  }

  for (const mid::WorkSite& site : incumbent.cast_motion_sites) {
    Recipe r = base;
    // Toggles membership: `erase` returns 0 when the site was absent, and only then is it
    // inserted.
    if (r.cast_before_copies.erase(site) == 0) r.cast_before_copies.insert(site);
    recorder.record(std::move(r), {site.source});
  }

  // `Repeat` operations are left out here, so they get no alternative plans and do not count as
  // consumers below.
  std::vector<const graph::Operation*> planned;
  for (const graph::Operation& operation : graph.walk_operations()) {
    if (!std::holds_alternative<graph::Repeat>(operation.kind)) planned.push_back(&operation);
  }
  const std::set<ValueId> outputs(graph.outputs().begin(), graph.outputs().end());
  auto consumers_of = [&](ValueId value) {
    std::vector<const graph::Operation*> consumers;
    for (const graph::Operation* operation : planned) {
      if (std::find(operation->inputs.begin(), operation->inputs.end(), value) != operation->inputs.end()) {
        consumers.push_back(operation);
      }
    }
    return consumers;
  };

  for (const graph::Operation* op : planned) {
    // Covers the operation and the direct consumers of all its results, since a new plan can make
    // the site choices on either side stale.
    std::set<OperationId> related{op->id};
    for (ValueId result : op->results) {
      for (const graph::Operation* consumer : consumers_of(result)) related.insert(consumer->id);
    }
    const auto alternatives = other_plans(incumbent, op->id);
    for (const plan::OperatorPlan* alternative : alternatives) {
      Recipe r = base;
      r.plans.insert_or_assign(op->id, *alternative);
      recorder.record(std::move(r), related);
    }
    for (ValueId result : op->results) {
      // Graph outputs and boundaries that are already open are not opened, and neither is a result
      // without a planned consumer.
      if (outputs.contains(result) || base.open_boundaries.contains(result)) continue;
      const auto consumers = consumers_of(result);
      if (consumers.empty()) continue;
      Recipe open = base;
      open.open_boundaries.insert(result);
      // Consumers lose their fixed plans when the boundary opens, while the producer keeps its own
      // or takes an alternative in the loop below.
      for (const graph::Operation* consumer : consumers) open.plans.erase(consumer->id);
      for (const plan::OperatorPlan* alternative : alternatives) {
        Recipe r = open;
        r.plans.insert_or_assign(op->id, *alternative);
        recorder.record(std::move(r), related);
      }
      // Recorded last because the loop above still copies from `open`, which is moved away here.
      recorder.record(std::move(open), related);
    }
  }

  // The recorder must be emptied first so that the owner mapping ends up last, without a storage
  // flip.
  std::vector<RecipeProposal> out = std::move(recorder).take();
  if (traffic != nullptr) owner_mapping(graph, incumbent, *traffic, out);
  return out;
}

}  // namespace zaz_ozazoda::planner::proposals
