/*
 * Prices one operation's plans by the estimates of their fragments and cuts a long list to a
 * short, varied one; beside that stand small rules that derive plan variants or compare them. For
 * the shortlist, plans get cycle and memory figures and a summary of their storage. Plans with
 * equal summaries are filtered by dominance, the survivors are ranked, and successive passes pick
 * from that ranking. The passes share one set of ranked positions, so their order decides which
 * picks get the last free places. The derivation rules hold no state and answer with an empty
 * result when a plan or shape does not qualify.
 */
#include "zaz-ozazoda/planner/candidates/screening.h"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>

#include "support/arith.h"
#include "support/hash.h"
#include "support/parallel.h"
#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/tensor/distribution.h"

namespace zaz_ozazoda::planner::candidates {

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

using support::sat_add;
// Bytes of excess are zero exactly when fits() holds: an allocation of 425,000 gives 120, and one
// of 424,880 gives 0.
std::uint64_t over(const PlanMetrics& m) {
  return m.maximum_standard_allocation > kStandardAllocationBound
             ? m.maximum_standard_allocation - kStandardAllocationBound
             : 0;
}
bool fits(const PlanMetrics& m) { return m.maximum_standard_allocation <= kStandardAllocationBound; }

// Tuples compare from the left, so a plan within the bound ranks ahead of one above it whatever
// their cycles; the later figures only break ties.
auto screening_key(const PlanMetrics& m) {
  return std::make_tuple(over(m), m.cycles, sat_add(m.total, m.exchange_rows), m.interleaved, m.exchange_rows);
}

// Plans that ask the same of their surroundings share this key.
struct CompatibilityKey {
  std::optional<plan::GemmOrientation> orientation;
  std::optional<std::uint16_t> inner_partitions;
  std::optional<std::pair<bool, bool>> result_partitioning;
  tensor::Precision precision;
  tensor::ElementOrder order;
  std::optional<OperatorCompatibility::Output> output;
  bool operator==(const CompatibilityKey&) const = default;
};

// Coarser than full compatibility on purpose of variety: retain() filters by the full summary but
// spreads its picks over these keys.
CompatibilityKey compatibility_key(const OperatorCompatibility& c) {
  CompatibilityKey key{c.orientation, c.inner_partitions, std::nullopt, c.output.precision, c.output.order,
                       std::nullopt};
  // Only whether each direction is split counts, not how far: (2, 4) and (8, 2) both become (true,
  // true), while (1, 4) becomes (false, true).
  if (c.result_partitions) key.result_partitioning = std::pair(c.result_partitions->first >= 2, c.result_partitions->second >= 2);
  // Plans other than BlockedGemm have no inner partitions, orientation or result partitions to
  // tell them apart, so their whole output storage joins the key.
  if (!c.inner_partitions) key.output = c.output;
  return key;
}

// Equal compatibilities hash alike; the rest of them rarely do.
std::size_t compatibility_hash(const OperatorCompatibility& c) {
  // Precisions, axis identities, orientation and reduction staging are left out. That can only
  // cause collisions, which retain() resolves by comparing the full compatibility. A field added
  // here must also take part in operator==, or equal summaries could land in different buckets.
  std::size_t seed = support::hash_fields(c.operands.size(), c.output.order, static_cast<int>(c.output.memory_class),
                                          c.output.axes.size(), c.inner_partitions.value_or(0),
                                          c.inner_partitions.has_value(), c.result_partitions.has_value());
  for (const auto& o : c.operands) {
    support::hash_combine(seed, o.order);
    support::hash_combine(seed, static_cast<int>(o.memory_class));
    support::hash_combine(seed, static_cast<int>(o.local_staging));
  }
  for (const auto& a : c.output.axes) {
    support::hash_combine(seed, a.padding_groups);
    support::hash_combine(seed, a.shard_padding_multiple);
  }
  if (c.result_partitions) {
    support::hash_combine(seed, c.result_partitions->first);
    support::hash_combine(seed, c.result_partitions->second);
  }
  return seed;
}

}  // namespace

// The largest cycle count ranks such a plan behind buildable ones with the same excess in
// screening_key().
PlanMetrics PlanMetrics::unbuildable() { return PlanMetrics{kMax64, 0, 0, 0, 0, 0}; }

// A strict partial order: two plans with identical figures do not dominate each other, so both
// outlive the filter in retain().
bool PlanMetrics::dominates(const PlanMetrics& a, const PlanMetrics& b) {
  // Both arrays must list the figures in the same order, as they are compared by index. Saturated
  // sums compare as equal instead of wrapping to a small value that would look cheap.
  const std::array<std::uint64_t, 6> x{a.cycles,      sat_add(a.standard, a.exchange_rows), a.interleaved,
                                       sat_add(a.total, a.exchange_rows), a.maximum_standard_allocation,
                                       a.exchange_rows};
  const std::array<std::uint64_t, 6> y{b.cycles,      sat_add(b.standard, b.exchange_rows), b.interleaved,
                                       sat_add(b.total, b.exchange_rows), b.maximum_standard_allocation,
                                       b.exchange_rows};
  bool better = false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // One worse figure settles it, however large the gains elsewhere: fewer cycles never make up
    // for one more exchange row.
    if (x[i] > y[i]) return false;
    if (x[i] < y[i]) better = true;
  }
  return better;
}

// The optional fields are filled for BlockedGemm alone, so a plan with another dispatch never
// equals a BlockedGemm plan, even when both store their tensors alike.
OperatorCompatibility OperatorCompatibility::of(const plan::OperatorPlan& plan) {
  OperatorCompatibility c;
  for (const auto& input : plan.requirements.inputs) {
    c.operands.push_back(Operand{input.format.precision, input.format.layout.order, input.format.layout.memory_class,
                                 input.local_staging});
  }
  const auto& out = plan.requirements.output.format;
  c.output = Output{out.precision, out.layout.order, out.layout.memory_class, {}};
  for (const auto& a : out.layout.tiling.axes) {
    c.output.axes.push_back(AxisSummary{a.axis, a.padding_groups, a.shard_padding_multiple});
  }
  if (const auto* blocked = plan.dispatch.get_if<plan::dispatch::BlockedGemm>()) {
    c.orientation = blocked->orientation;
    if (const auto* p = blocked->distribution.get_if<plan::distribution::ParallelReduction>()) {
      c.inner_partitions = p->inner_partitions;
      c.reduction_staging = p->reduction_staging;
      c.result_partitions = std::pair(p->result_row_partitions, p->result_column_partitions);
    } else {
      // A distribution other than ParallelReduction counts as one inner partition. It still
      // differs from a ParallelReduction with one partition, because result_partitions stays empty
      // here.
      c.inner_partitions = 1;
    }
  }
  return c;
}

ScreenedPlan evaluate_plan(const plan::OperatorPlan& plan, std::span<const tensor::TensorType> operands,
                           const tensor::TensorShape& result_shape, cache::FragmentCache& cache) {
  const auto [types, result] = plan.tensor_types(operands, tensor::TensorType{result_shape, {}});
  // Stands when the cache has no estimates: the plan is still returned with a record, so the
  // results keep matching the input plans by position.
  PlanMetrics metrics = PlanMetrics::unbuildable();
  if (const auto estimates = cache.estimates(plan, types, result)) {
    const auto& peaks = estimates->peaks;
    // Filled by position, so the values must follow the field order of PlanMetrics, where the
    // total comes before the exchange rows and the largest allocation comes last.
    metrics = PlanMetrics{estimates->cycles, peaks.standard,      peaks.interleaved,
                          peaks.total,       peaks.exchange_rows, peaks.maximum_standard_allocation};
  }
  return ScreenedPlan{plan, metrics, OperatorCompatibility::of(plan)};
}

std::optional<std::size_t> least_exchange(std::span<const ScreenedPlan> entries, bool fitting_only) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& m = entries[i].metrics;
    if (fitting_only && !fits(m)) continue;
    // The strict comparison keeps the earlier entry on a tie. Cycles matter only between equal
    // exchange rows: (10, 900) beats (12, 100).
    if (!best || std::pair(m.exchange_rows, m.cycles) <
                     std::pair(entries[*best].metrics.exchange_rows, entries[*best].metrics.cycles)) {
      best = i;
    }
  }
  return best;
}

// Evaluates, filters and ranks the plans, then fills the set of picks in order: smallest
// allocation, fewest exchange rows, one plan per demand pattern, one per compatibility key, then
// the best of the rest. With a limit of 1 the two reserved picks are skipped and the top-ranked
// plan takes the place.
std::vector<plan::OperatorPlan> detail::retain(std::vector<plan::OperatorPlan> plans,
                                               std::span<const tensor::TensorType> operands,
                                               const tensor::TensorShape& result_shape, cache::FragmentCache& cache,
                                               std::size_t limit, std::span<const demand::OutputDemand> demands,
                                               bool capacity_baseline) {
  if (plans.size() <= limit) return plans;

  // Evaluation on the pool, collected in plan order.
  std::vector<ScreenedPlan> records = support::parallel::map(
      plans.size(), [&](std::size_t i) { return evaluate_plan(plans[i], operands, result_shape, cache); });

  // Pareto filter within equal compatibility: plans of one compatibility are
  // only ever compared with each other, so each class is filtered on its own
  // and the survivors keep the order of the plans.
  std::vector<std::size_t> survivors;
  {
    // The hash only narrows the search. Different compatibilities may share a hash, so a bucket
    // holds a list of classes rather than one.
    std::unordered_map<std::size_t, std::vector<std::size_t>> classes_by_hash;  // indices into `classes`
    std::vector<std::vector<std::size_t>> classes;                              // per class: surviving records
    for (std::size_t i = 0; i < records.size(); ++i) {
      const ScreenedPlan& r = records[i];
      auto& candidates = classes_by_hash[compatibility_hash(r.compatibility)];
      std::vector<std::size_t>* members = nullptr;
      for (std::size_t c : candidates) {
        // Reading front() needs a class that is never empty. That holds because members are erased
        // only just before the plan that dominates them is added.
        if (records[classes[c].front()].compatibility == r.compatibility) {
          members = &classes[c];
          break;
        }
      }
      if (members == nullptr) {
        candidates.push_back(classes.size());
        classes.push_back({i});
        continue;
      }
      const bool beaten = std::any_of(members->begin(), members->end(), [&](std::size_t k) {
        return PlanMetrics::dominates(records[k].metrics, r.metrics);
      });
      if (beaten) continue;
      std::erase_if(*members, [&](std::size_t k) { return PlanMetrics::dominates(r.metrics, records[k].metrics); });
      members->push_back(i);
    }
    for (const auto& members : classes) survivors.insert(survivors.end(), members.begin(), members.end());
    // Classes were appended one after another; sorting the indices brings back plan order, which
    // the stable sort below then uses to settle equal keys.
    std::ranges::sort(survivors);
  }
  std::vector<ScreenedPlan> kept;
  kept.reserve(survivors.size());
  // Empties the chosen records; from here on the code works with positions in `kept`, not with the
  // original plan indices.
  for (std::size_t i : survivors) kept.push_back(std::move(records[i]));
  std::stable_sort(kept.begin(), kept.end(), [](const ScreenedPlan& a, const ScreenedPlan& b) {
    return screening_key(a.metrics) < screening_key(b.metrics);
  });

  const std::size_t n = kept.size();
  const bool fits_any = std::any_of(kept.begin(), kept.end(), [](const ScreenedPlan& r) { return fits(r.metrics); });
  // The bound is waived when no survivor meets it, so an operation whose plans are all too large
  // still gets a shortlist.
  auto eligible = [&](std::size_t i) { return !fits_any || fits(kept[i].metrics); };
  // An ordered set: a plan picked by two passes takes one place, and the result comes out in
  // ranking order, not in the order of picking.
  std::set<std::size_t> selected;

  if (limit >= 2 && capacity_baseline && n > 0) {
    std::size_t best = 0;
    // No eligibility test is needed here: if any plan meets the bound, the one with the smallest
    // allocation does too.
    auto key = [&](std::size_t i) {
      const auto& m = kept[i].metrics;
      return std::make_tuple(m.maximum_standard_allocation, m.total, m.cycles);
    };
    for (std::size_t i = 1; i < n; ++i) {
      if (key(i) < key(best)) best = i;
    }
    selected.insert(best);
  }
  if (limit >= 2) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < n; ++i) {
      if (!eligible(i)) continue;
      const auto& m = kept[i].metrics;
      if (!best || std::pair(m.exchange_rows, m.cycles) <
                       std::pair(kept[*best].metrics.exchange_rows, kept[*best].metrics.cycles)) {
        best = i;
      }
    }
    if (best) selected.insert(*best);
  }
  // Takes the best-ranked plan for each distinct set of demands met. With two demands and plans
  // matching (yes, no), (yes, no), (no, no), the first and third are taken.
  if (!demands.empty()) {
    std::vector<std::vector<bool>> patterns;
    for (std::size_t i = 0; i < n && selected.size() < limit; ++i) {
      if (!eligible(i)) continue;
      std::vector<bool> pattern;
      for (const auto& d : demands) {
        pattern.push_back(d.matches(kept[i].plan.requirements.output.format.layout, result_shape));
      }
      if (std::find(patterns.begin(), patterns.end(), pattern) != patterns.end()) continue;
      patterns.push_back(std::move(pattern));
      selected.insert(i);
    }
  }
  {
    // Starts empty rather than with the keys of earlier picks, so the best-ranked plan of a key is
    // chosen even if a lower-ranked one with that key is already in.
    std::vector<CompatibilityKey> seen;
    for (std::size_t i = 0; i < n && selected.size() < limit; ++i) {
      if (!eligible(i)) continue;
      auto key = compatibility_key(kept[i].compatibility);
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(std::move(key));
      selected.insert(i);
    }
  }
  for (std::size_t i = 0; i < n && selected.size() < limit; ++i) {
    if (eligible(i)) selected.insert(i);
  }
  // Each chosen plan may bring one equally good twin differing only in operand storage.
  const std::vector<std::size_t> members(selected.begin(), selected.end());
  for (std::size_t a : members) {
    const auto& pa = kept[a].plan;
    for (std::size_t k = 0; k < n; ++k) {
      const auto& pk = kept[k].plan;
      // Equal excess also means that the twin of a fitting plan fits. The differing inputs keep a
      // plan from being its own twin.
      if (pk.family == pa.family && pk.dispatch == pa.dispatch && pk.requirements.output == pa.requirements.output &&
          pk.requirements.inputs != pa.requirements.inputs && kept[k].metrics.cycles == kept[a].metrics.cycles &&
          over(kept[k].metrics) == over(kept[a].metrics)) {
        selected.insert(k);
        break;
      }
    }
  }
  std::vector<plan::OperatorPlan> out;
  out.reserve(selected.size());
  for (std::size_t i : selected) out.push_back(std::move(kept[i].plan));
  return out;
}

// Counts the operand's blocks, searches for the row by column grid that spreads them best over the
// tiles, and rewrites that operand's layout in a copy of the plan.
std::vector<plan::OperatorPlan> independent_parameter_storage(const plan::OperatorPlan& plan,
                                                              std::span<const tensor::TensorType> operands,
                                                              std::size_t input,
                                                              const compile::config::PipelineConfig& config) {
  const auto* blocked = plan.dispatch.get_if<plan::dispatch::BlockedGemm>();
  if (!blocked || input >= plan.requirements.inputs.size() || input >= operands.size()) return {};
  const auto& requirement = plan.requirements.inputs[input];
  const auto bm = requirement.format.layout.order.block_major_order();
  if (!bm || bm->kind != tensor::BlockMajorOrder::Kind::Matrix || bm->row_block == 0) return {};
  const auto& shape = operands[input].shape;
  const std::uint32_t column_block = blocked->output_column_block;
  if (shape.rank() < 2 || column_block < 64) return {};
  const std::uint64_t row_block = bm->row_block;
  // Rounded up so that a partial block counts: 100 rows in blocks of 16 make 7.
  const std::uint64_t m = (std::uint64_t{shape.dims[shape.rank() - 2]} + row_block - 1) / row_block;
  const std::uint64_t n = (std::uint64_t{shape.dims.back()} + column_block - 1) / column_block;
  const std::uint64_t t = config.tile_count;

  // Fewest blocks per tile, then most tiles, fewest columns, fewest rows.
  std::optional<std::tuple<std::uint64_t, std::int64_t, std::uint64_t, std::uint64_t>> best;
  for (std::uint64_t r = 1; r <= std::min(t, m); ++r) {
    // Bounding the columns by t / r keeps the grid within the tile count, and bounding both by m
    // and n leaves no part without a block.
    for (std::uint64_t c = 1; c <= std::min(n, t / r); ++c) {
      // Blocks on the fullest tile. For 4 by 3 blocks on 6 tiles, 2 rows by 3 columns scores 2 x 1
      // = 2 and wins over 4 by 1, which scores 3.
      const std::uint64_t score = std::min<std::uint64_t>(((m + r - 1) / r) * ((n + c - 1) / c), 0xffffffffu);
      const auto key = std::make_tuple(score, -static_cast<std::int64_t>(r * c), c, r);
      if (!best || key < *best) best = key;
    }
  }
  // Nothing was tried when there are no tiles or a dimension is zero.
  if (!best) return {};
  const auto rows = static_cast<std::uint16_t>(std::get<3>(*best));
  const auto columns = static_cast<std::uint16_t>(std::get<2>(*best));
  plan::OperatorPlan alternative = plan;
  auto& layout = alternative.requirements.inputs[input].format.layout;
  layout.order = tensor::ElementOrder::block_major(tensor::BlockMajorOrder::matrix(bm->row_block, 16));
  // Columns have stride 1, so neighbouring column parts sit on neighbouring tiles; the rows'
  // stride is left unset. The tile count must equal the product of both partition counts.
  layout.tiling = tensor::TensorTiling{
      static_cast<std::uint16_t>(rows * columns),
      1,
      {tensor::AxisTiling{tensor::TensorAxis::from_end(1), columns, 1, column_block, column_block, 1,
                          tensor::Padding::Zero, std::uint16_t{1}},
       tensor::AxisTiling{tensor::TensorAxis::from_end(2), rows, 1, bm->row_block, bm->row_block, 1,
                          tensor::Padding::Zero, std::nullopt}}};
  return {std::move(alternative)};
}

// Splits the last axis on top of the base tiling, multiplying the tiles by `parts`, and then
// derives the operand layouts from the new output so that both sides agree.
std::optional<plan::OperatorPlan> layernorm_part_variant(const plan::OperatorPlan& base, std::uint16_t parts,
                                                         std::span<const tensor::TensorType> operands,
                                                         const tensor::TensorShape& result_shape,
                                                         std::uint16_t tile_count) {
  const std::size_t rank = result_shape.rank();
  if (parts == 0 || rank == 0) return std::nullopt;
  const auto& out = base.requirements.output.format;
  const std::uint32_t base_tiles = out.layout.tiling.tile_count;
  // Each part must get a multiple of 4 elements, and all parts must fit: a last axis of 768 in 4
  // parts over 64 base tiles passes with 1,000 tiles, since 768 divides by 16 and 1,000 / 4 = 250
  // is at least 64.
  if (result_shape.dims.back() % (4u * parts) != 0 || tile_count / parts < base_tiles) return std::nullopt;
  const std::uint32_t tiles = std::uint32_t{parts} * base_tiles;
  if (tiles > 0xffff) return std::nullopt;

  plan::OperatorPlan variant = base;
  variant.dispatch = plan::dispatch::LayerNorm{parts};
  tensor::Layout& layout = variant.requirements.output.format.layout;
  layout.tiling.tile_count = static_cast<std::uint16_t>(tiles);
  bool last = false;
  bool strided = false;
  for (auto& a : layout.tiling.axes) {
    const auto index = a.axis.resolve(rank);
    if (!index) return std::nullopt;
    if (*index == rank - 1) {
      a.partitions = parts;
      last = true;
    } else if (a.tile_stride) {
      // Widens the gap between neighbouring shards to make room for the parts: stride 1 with 4
      // parts becomes 4.
      const std::uint32_t stride = std::uint32_t{*a.tile_stride} * parts;
      if (stride > 0xffff) return std::nullopt;
      a.tile_stride = static_cast<std::uint16_t>(stride);
      strided = true;
    }
  }
  if (!last) {
    // Explicitly strided rows leave stride 1 to the parts; otherwise the stride is derived.
    layout.tiling.axes.push_back(tensor::AxisTiling{tensor::TensorAxis::from_end(1), parts, 1, 1, 1, 1,
                                                    tensor::Padding::Reject,
                                                    strided ? std::optional<std::uint16_t>(1) : std::nullopt});
  }
  const tensor::TensorType result{result_shape, variant.requirements.output.format};
  const std::size_t inputs = std::min(variant.requirements.inputs.size(), operands.size());
  for (std::size_t i = 0; i < inputs; ++i) {
    // Done after the output tiling is final, since the operand tiling is worked out from it. An
    // operand that cannot follow it rules out the variant.
    auto tiling = tensor::resolved::broadcast_operand_tiling(operands[i].shape, result);
    if (!tiling) return std::nullopt;
    auto& input = variant.requirements.inputs[i].format.layout;
    // The whole layout is copied first and its tiling replaced next; the other order would
    // overwrite the operand's own tiling. The operand keeps its precision.
    input = layout;
    input.tiling = std::move(*tiling);
  }
  return variant;
}

// Sizes 100, 80 and 90 at counts 2, 4 and 8 leave the last two, in rising count. The number
// returned with a plan is the entry's stored figure, not the count it is keyed by.
std::vector<std::pair<std::uint32_t, plan::OperatorPlan>> pareto_by_tile_count(
    const std::map<std::uint16_t, std::tuple<std::uint64_t, std::uint32_t, plan::OperatorPlan>>& entries) {
  std::vector<std::pair<std::uint32_t, plan::OperatorPlan>> out;
  for (const auto& [count, entry] : entries) {
    const std::uint64_t size = std::get<0>(entry);
    const bool beaten = std::any_of(entries.begin(), entries.end(), [&](const auto& other) {
      const std::uint64_t other_size = std::get<0>(other.second);
      // One side must be strictly better, or an entry would beat itself. At equal sizes the larger
      // count wins.
      return other.first >= count && other_size <= size && (other.first > count || other_size < size);
    });
    if (!beaten) out.emplace_back(std::get<1>(entry), std::get<2>(entry));
  }
  return out;
}

// The largest share when whole blocks are dealt out: 96 in blocks of 16 over 4 parts is 6 blocks,
// at most 2 per part, so 32. More parts than blocks still gives one full block.
std::optional<std::uint32_t> block_aligned_share(std::uint32_t extent, std::uint32_t block, std::uint32_t parts,
                                                 bool excluded) {
  // The zero test on `block` must come before the remainder, which would otherwise divide by zero.
  if (block == 0 || excluded || extent % block != 0 || parts == 0) return std::nullopt;
  const std::uint64_t blocks = extent / block;
  const std::uint64_t share = std::uint64_t{block} * ((blocks + parts - 1) / parts);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(share, 0xffffffffu));
}

// Counts plans, not axes: one with two padded axes adds one.
std::size_t padded_group_count(std::span<const plan::OperatorPlan> plans) {
  return static_cast<std::size_t>(std::count_if(plans.begin(), plans.end(), [](const plan::OperatorPlan& p) {
    const auto& axes = p.requirements.output.format.layout.tiling.axes;
    return std::any_of(axes.begin(), axes.end(), [](const tensor::AxisTiling& a) { return a.padding_groups >= 2; });
  }));
}

}  // namespace zaz_ozazoda::planner::candidates
