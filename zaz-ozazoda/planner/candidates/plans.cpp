/*
 * Turns one graph operation and its operands into the list of operator plans the planner may
 * choose from. Attention, slice and axis-view operations first get plans built directly from
 * shapes and tile count; layout-preserving pointwise plans follow, and then the configured
 * catalogue entries, adapted to the operands in parallel and joined in catalogue order. Plans pass
 * through one shared list, so an earlier plan wins over an equal later one from the catalogue.
 * Filtering comes last: FP8 scales, packed GEMM output, operator memory and finally a GEMM
 * constraint for this operation, any of which can leave the list empty.
 */
#include "zaz-ozazoda/planner/candidates/plans.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "support/arith.h"
#include "support/debug.h"
#include "support/log.h"
#include "support/parallel.h"
#include "zaz-ozazoda/planner/bind.h"
#include "zaz-ozazoda/planner/candidates/attention.h"
#include "zaz-ozazoda/planner/candidates/screening.h"
#include "zaz-ozazoda/planner/catalogue.h"
#include "zaz-ozazoda/tensor/distribution.h"

namespace zaz_ozazoda::planner::candidates {

namespace {

using compile::config::PipelineConfig;
using plan::OperandRequirement;
using plan::OperatorPlan;
using tensor::AxisTiling;
using tensor::ElementOrder;
using tensor::Layout;
using tensor::Precision;
using tensor::TensorAxis;
using tensor::TensorFormat;
using tensor::TensorShape;
using tensor::TensorType;

constexpr std::string_view kTarget = "zaz_ozazoda::planner::candidates";

// Elements per 8 bytes.
std::uint32_t words(const Precision& p) { return 8 / p.element_bytes(); }
using support::div_ceil;

// Compares the new plan with the whole list, so the cost grows with its length; meant for the
// short lists of views and pointwise plans. The first of two equal plans keeps its place.
void push_unique(std::vector<OperatorPlan>& list, OperatorPlan plan) {
  if (std::find(list.begin(), list.end(), plan) == list.end()) list.push_back(std::move(plan));
}

// `push_unique` onto a list that grows long: a GEMM's grids and their
// parameter variants run to thousands of plans, and comparing each new one
// with every plan before it took a fifth of generating them.
class UniquePlans {
 public:
  // Takes in what `list` holds already.
  explicit UniquePlans(std::vector<OperatorPlan>& list) : list_(list) {
    // Indexing the present plans makes later pushes drop repeats of them too. Repeats already in
    // the list are left alone.
    for (std::size_t i = 0; i < list.size(); ++i) by_hash_.emplace(plan::hash_value(list[i]), i);
  }

  // Appends the plan unless an equal one is in the list. The index holds positions, so while
  // pushes go on the list may grow only through here: erasing or reordering would leave hashes
  // pointing at the wrong plans.
  void push(OperatorPlan plan) {
    const std::size_t hash = plan::hash_value(plan);
    const auto [first, last] = by_hash_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      // Two different plans can share a hash, so only full equality counts as a repeat.
      if (list_[it->second] == plan) return;
    }
    // The size before the append is the position the plan is about to take; swapping these two
    // lines would store an index one too high.
    by_hash_.emplace(hash, list_.size());
    list_.push_back(std::move(plan));
  }

 private:
  // Borrowed, so the list must outlive this object. Positions are stored instead of pointers
  // because growing the vector may move its plans.
  std::vector<OperatorPlan>& list_;
  std::unordered_multimap<std::size_t, std::size_t> by_hash_;  // plan hash to index in the list
};

// One operand in, one result out, with the result in storage of its own rather than aliasing the
// operand.
OperatorPlan view_plan(plan::OperatorFamily family, const TensorFormat& input, TensorFormat output) {
  plan::StorageRequirements r;
  r.inputs = {OperandRequirement::make(input)};
  r.output = OperandRequirement::make(std::move(output));
  r.output_aliasing = plan::aliasing::Fresh{};
  return OperatorPlan{std::move(family), plan::dispatch::View{}, std::move(r)};
}

// Rows of the shape (its only axis for rank 1) over the tiles; none for rank 0.
std::optional<Layout> row_partitioned(const TensorShape& shape, std::uint16_t tile_count) {
  if (shape.rank() == 0) return std::nullopt;
  const std::uint32_t d = shape.rank() == 1 ? shape.dims[0] : shape.dims[shape.rank() - 2];
  // At least one part even when the axis is empty, and never more parts than rows: 100 rows on 64
  // tiles give 64 parts, 10 rows give 10. The cap of 65535 keeps the narrowing cast exact.
  const auto parts = static_cast<std::uint16_t>(
      std::max<std::uint32_t>(1, std::min<std::uint32_t>(tile_count, std::min<std::uint32_t>(d, 65535))));
  return Layout{ElementOrder::row_major(),
                tensor::TensorTiling{parts,
                                     1,
                                     {AxisTiling{TensorAxis::from_end(shape.rank() == 1 ? 1 : 2), parts, 1, 1, 1, 1,
                                                 tensor::Padding::Reject, std::nullopt}}},
                tensor::MemoryClass::Ipu21Standard};
}

// Covers only non-causal attention over three rank-3 operands that agree on their leading group
// dimension; other shapes add nothing and leave the catalogue to supply plans. `stop` is set when
// the caller must return no plan at all.
void attention_plans(const graph::Operation& op, const graph::AttentionOptions& options,
                     std::span<const TensorType> operands, const PipelineConfig& config,
                     std::vector<OperatorPlan>& list, bool& stop) {
  if (options.causal || operands.size() != 3) return;
  for (const auto& o : operands) {
    if (o.shape.rank() != 3) return;
  }
  const std::uint32_t groups = operands[0].shape.dims[0];
  if (operands[1].shape.dims[0] != groups || operands[2].shape.dims[0] != groups || groups == 0 || groups > 65535) {
    return;
  }
  // Tiles are shared evenly among the groups, remainder unused: 100 tiles over 8 groups give 12
  // each. With more groups than tiles this is 0, so `query_parts` is 0 too and no plan is built.
  // The check above keeps the divisor from being zero.
  const std::uint32_t per_group = config.tile_count / groups;
  const auto query_parts = static_cast<std::uint16_t>(std::min<std::uint32_t>(per_group, std::min<std::uint32_t>(operands[0].shape.dims[1], 65535)));
  // Keys are split in whole blocks of 64 rows: 200 rows make 4 blocks, so at most 4 parts however
  // many tiles the group has.
  const auto key_parts = static_cast<std::uint16_t>(
      std::min<std::uint64_t>(per_group, std::min<std::uint64_t>(div_ceil(operands[1].shape.dims[1], 64), 65535)));
  if (query_parts >= 1) {
    // A nonzero `query_parts` means the group has at least one tile, so zero here can come only
    // from the key's row count, not from a lack of tiles.
    if (key_parts == 0) {
      stop = true;  // a key without rows: no plan at all
      return;
    }
    const auto g = static_cast<std::uint16_t>(groups);
    Layout query = Layout::attention_output(g, query_parts);
    query.order = ElementOrder::amp(tensor::AmpOrder::Left);
    const Layout key = Layout::attention_key(g, key_parts);
    // The value takes the key's partitioning and differs only in element order, so matching key
    // and value rows are split alike.
    Layout value = key;
    value.order = ElementOrder::block_major(tensor::BlockMajorOrder::matrix(64, 16));
    auto sliced = [](Layout layout) {
      return OperandRequirement{TensorFormat{Precision::f16(), std::move(layout)}, plan::LocalOperandStaging::Direct,
                                plan::OperandMaterialization::DispatchSlices};
    };
    auto round16 = [](std::uint32_t x) { return static_cast<std::uint32_t>(div_ceil(x, 16) * 16); };
    // The kernel accumulates in F32: a graph output fixed at F32 takes that
    // result as it is, with no cast on the way.
    Precision output = Precision::f16();
    // Only the first result is looked up; an operation without results gets the end iterator and
    // stays at F16.
    const auto fixed = op.results.empty() ? config.outputs.end() : config.outputs.find(op.results.front());
    if (fixed != config.outputs.end() && fixed->second.precision == Precision::f32()) output = Precision::f32();
    for (bool materialized : {false, true}) {
      plan::StorageRequirements r;
      r.inputs = {sliced(query), sliced(key), sliced(value)};
      r.output = OperandRequirement::make(TensorFormat{output, Layout::attention_output(g, query_parts)});
      r.output_aliasing = plan::aliasing::Fresh{};
      // The materialized form works on all key rows rounded up to whole blocks, the other on 64 at
      // a time: 200 key rows give 256 against 64.
      const auto rows = static_cast<std::uint32_t>(div_ceil(operands[1].shape.dims[1], 64) * 64);
      OperatorPlan base{plan::family::FlashAttention{options, kernel::AccumulationPrecision::F32},
                        plan::dispatch::Attention{config.attention_fp8_scales, std::nullopt, std::nullopt,
                                                  materialized, materialized ? rows : 64u,
                                                  round16(operands[0].shape.dims[2]),
                                                  round16(operands[2].shape.dims[2])},
                        std::move(r)};
      for (auto& v : attention::product_variants(std::move(base), operands, config)) list.push_back(std::move(v));
    }
  }
  using compile::config::AttentionStrategy;
  // Both forms were built above; a fixed strategy drops the other one here. Plans without an
  // attention dispatch would be kept.
  if (config.attention_strategy != AttentionStrategy::Automatic) {
    const bool keep_materialized = config.attention_strategy == AttentionStrategy::Materialized;
    std::erase_if(list, [&](const OperatorPlan& p) {
      const auto* a = p.dispatch.get_if<plan::dispatch::Attention>();
      return a && a->materialized != keep_materialized;
    });
  }
}

// Two stages: a view that splits axis 2 and merges into axis 0 of a rank-3 result gets one plan
// per wanted layout; if the list is still empty afterwards, a row-partitioned plan stands in.
void view_plans(const tensor::AxisFactorView& view, std::span<const TensorType> operands,
                const TensorShape& result_shape, const PipelineConfig& config,
                std::span<const Layout> direct_layouts, std::vector<OperatorPlan>& list) {
  if (operands.size() == 1 && view.split_axis == 2 && view.merge_axis == 0 && !view.reversed &&
      operands[0].format.precision.kind() != Precision::Kind::F8F143 && result_shape.rank() == 3 &&
      result_shape.dims[0] >= 1 && result_shape.dims[0] <= 65535 && result_shape.dims[1] <= 65535) {
    // Layouts given by the caller replace the derived ones entirely. Only when there are none are
    // the query, key and value layouts of `attention_plans` rebuilt from the result shape, so that
    // the view's result can already lie as attention wants its inputs.
    std::vector<Layout> layouts(direct_layouts.begin(), direct_layouts.end());
    if (layouts.empty()) {
      const std::uint32_t g = result_shape.dims[0];
      const std::uint32_t per_group = config.tile_count / g;
      // Both casts rely on the limits checked above. With 64 tiles and a result of 8 x 100 x 64,
      // each group has 8 tiles, giving 8 query parts and min(8, 2) = 2 key parts.
      const auto q = static_cast<std::uint16_t>(std::min(per_group, result_shape.dims[1]));
      const auto k = static_cast<std::uint16_t>(std::min<std::uint64_t>(per_group, div_ceil(result_shape.dims[1], 64)));
      if (q >= 1) {
        Layout query = Layout::attention_output(static_cast<std::uint16_t>(g), q);
        query.order = ElementOrder::amp(tensor::AmpOrder::Left);
        layouts.push_back(query);
      }
      if (k >= 1) {
        const Layout key = Layout::attention_key(static_cast<std::uint16_t>(g), k);
        Layout value = key;
        value.order = ElementOrder::block_major(tensor::BlockMajorOrder::matrix(64, 16));
        layouts.push_back(key);
        layouts.push_back(value);
      }
    }
    for (const auto& layout : layouts) {
      // The caller's layouts may repeat, and an equal plan is added once.
      push_unique(list, view_plan(plan::family::View{view}, operands[0].format,
                                  TensorFormat{operands[0].format.precision, layout}));
    }
  }
  // Fallback: a row-partitioned result when nothing else applies.
  if (operands.size() == 1 && list.empty()) {
    // A linearly tiled operand is asked for by rows instead; any other tiling stays as it is. A
    // rank-0 result has no rows to partition, so it gets no plan here.
    TensorFormat input = operands[0].format;
    if (input.layout.tiling.is_linear()) {
      if (auto rows = row_partitioned(operands[0].shape, config.tile_count)) input.layout = *rows;
    }
    if (auto out = row_partitioned(result_shape, config.tile_count)) {
      list.push_back(view_plan(plan::family::View{view}, input, TensorFormat{operands[0].format.precision, *out}));
    }
  }
}

// Builds pointwise plans whose single input and output share one layout, so the result may reuse
// the operand's storage. The catalogue supplies the family, dispatch and tile count; the layout is
// made here. Requires equal operand and result shapes, and is skipped when conversions must always
// stream.
void layout_preserving_plans(const graph::Operation& op, std::span<const TensorType> operands,
                             const TensorShape& result_shape, const PipelineConfig& config,
                             std::vector<OperatorPlan>& list) {
  if (operands.size() != 1 || operands[0].shape != result_shape) return;
  if (config.conversion_streaming == compile::config::ConversionStreamingPolicy::Always) return;
  const TensorType& operand = operands[0];
  const Precision p = operand.format.precision;
  const std::uint32_t w = words(p);
  std::uint64_t n = 1;
  for (auto d : operand.shape.dims) n *= d;
  const std::size_t rank = operand.shape.rank();
  // Tiles receive whole 8-byte words, so the elements must divide into them: F16 needs a multiple
  // of 4. The rank test must come before `dims.back()`, which has no element to return for rank 0.
  if (rank == 0 || n % w != 0) return;
  const std::uint64_t c = operand.shape.dims.back();

  // Keyed by tile count, holding the misaligned boundaries, the elements per word and the
  // catalogue plan.
  std::map<std::uint16_t, std::tuple<std::uint64_t, std::uint32_t, OperatorPlan>> entries;
  for (const auto& candidate : config.operator_candidates) {
    const auto* concrete = candidate.get_if<catalogue::ConcreteOperatorCandidate>();
    if (!concrete) continue;
    const auto& q = concrete->plan;
    const auto* keep = concrete->format_policy.get_if<catalogue::policy::PreserveInputLayout>();
    if (!demand::operator_matches(op.kind, q.family) || q.requirements.inputs.size() != 1 || !keep ||
        keep->operand != 0 || !q.dispatch.is<plan::dispatch::Pointwise>() ||
        q.requirements.inputs[0].format.precision != p) {
      continue;
    }
    const std::uint16_t t = q.requirements.output.format.layout.tiling.tile_count;
    // Counts the inner tile boundaries that cut through a row. Words are dealt evenly, the first
    // `extra` tiles taking one more: 40 F16 elements in rows of 8 are 10 words, so 4 tiles take 3,
    // 3, 2 and 2. Boundaries fall at elements 12, 24 and 32, and only 12 is not a multiple of 8,
    // giving 1.
    std::uint64_t misaligned = 0;
    if (t >= 2 && c != 0) {
      const std::uint64_t total = n / w;
      const std::uint64_t base = total / t;
      const std::uint64_t extra = total % t;
      for (std::uint64_t k = 1; k < t; ++k) {
        if (((base * k + std::min(extra, k)) * w) % c != 0) ++misaligned;
      }
    }
    // The first matching catalogue entry for a tile count wins; later ones with the same count are
    // ignored.
    entries.try_emplace(t, misaligned, w, q);
  }
  for (const auto& [figure, q] : pareto_by_tile_count(entries)) {
    const std::uint16_t t = q.requirements.output.format.layout.tiling.tile_count;
    Layout linear{ElementOrder::row_major(),
                  tensor::TensorTiling{t, 1, {AxisTiling{TensorAxis::linear(), t, 1, w, w, 1, tensor::Padding::Reject,
                                                         std::nullopt}}},
                  tensor::MemoryClass::Ipu21Standard};
    std::vector<Layout> layouts{linear};
    const auto amp = operand.format.layout.order.amp_order();
    // An operand in AMP output or left order gets a second layout that keeps its order and memory
    // class, in blocks of `b` elements. The last dimension must hold whole blocks: for F16 left
    // order `b` is 16, so 64 columns qualify and 40 do not. Otherwise only the row-major layout is
    // offered.
    std::uint32_t b = 0;
    if (amp == tensor::AmpOrder::Output) b = 16;
    if (amp == tensor::AmpOrder::Left) b = p.kind() == Precision::Kind::F8F143 ? 32 : p.kind() == Precision::Kind::F16 ? 16 : 8;
    if (b != 0 && n % b == 0 && c % b == 0) {
      Layout second = linear;
      second.tiling.axes[0].block_size = b;
      second.tiling.axes[0].padding_multiple = b;
      second.order = operand.format.layout.order;
      second.memory_class = operand.format.layout.memory_class;
      layouts.push_back(second);
    }
    for (const auto& layout : layouts) {
      plan::StorageRequirements r;
      r.inputs = {OperandRequirement::make(TensorFormat{p, layout})};
      r.output = OperandRequirement::make(TensorFormat{p, layout});
      // Input and output formats are identical here, which is what lets the output share operand
      // 0's storage.
      r.output_aliasing = plan::aliasing::MayAliasInputs{{0}};
      push_unique(list, OperatorPlan{q.family, q.dispatch, std::move(r)});
    }
    (void)figure;
  }
}

// The row-major layout policies; nothing when they cannot be applied.
std::optional<OperatorPlan> row_major_policy(OperatorPlan p, bool grid, std::span<const TensorType> operands,
                                             const TensorShape& result_shape) {
  // Tiles are dealt to the row axes from the innermost outwards, and a grid then spends what is
  // left on columns. F16 result 2 x 4 x 64 on 32 tiles: 4 parts, then min(32 / 4, 2) = 2 parts,
  // then min(16 words, 32 / 8) = 4 columns, using all 32 tiles.
  const std::uint32_t t = p.requirements.output.format.layout.tiling.tile_count;
  const std::size_t r = result_shape.rank();
  // A catalogue plan over no tiles cannot be spread (a saved catalogue may carry one).
  if (t == 0 || r == 0 || result_shape.dims.back() == 0) return std::nullopt;
  const Precision precision = p.requirements.output.format.precision;
  const std::uint32_t w = words(precision);
  std::vector<AxisTiling> rows;
  std::uint32_t a = 1;
  // The last axis is left out, as columns are handled below. The decrement in the condition lets
  // the unsigned index reach 0 without wrapping.
  for (std::size_t k = r - 1; k-- > 0;) {
    const std::uint32_t d = result_shape.dims[k];
    // Axes of size 1 add no partitions and are skipped, except the one just before the last, which
    // is listed even then.
    if (d == 0 || (d == 1 && k != r - 2)) continue;
    // Taking at most `t / a` parts keeps the product `a` within the tile count, so this quotient
    // never falls to zero.
    const std::uint32_t parts = std::min(t / a, d);
    rows.push_back(AxisTiling{TensorAxis::from_end(static_cast<std::uint16_t>(r - k)), static_cast<std::uint16_t>(parts),
                              1, 1, 1, 1, tensor::Padding::Reject, static_cast<std::uint16_t>(a)});
    a *= parts;
  }
  const std::uint32_t columns =
      grid ? static_cast<std::uint32_t>(std::min<std::uint64_t>(div_ceil(result_shape.dims.back(), w), t / a)) : 1;
  if (columns == 0) return std::nullopt;
  // Neighbouring columns sit on neighbouring tiles, so each row stride must step over a full set
  // of columns. In the 2 x 4 x 64 example the strides 1 and 4 become 4 and 16. This has to wait
  // until the column count is known.
  for (auto& row : rows) row.tile_stride = static_cast<std::uint16_t>(*row.tile_stride * columns);
  rows.push_back(AxisTiling{TensorAxis::from_end(1), static_cast<std::uint16_t>(columns), 1, w, w, 1,
                            tensor::Padding::Reject, std::uint16_t{1}});
  // The plan uses only the tiles the grid fills, which may be fewer than the catalogue plan had.
  const Layout layout{ElementOrder::row_major(),
                      tensor::TensorTiling{static_cast<std::uint16_t>(a * columns), 1, std::move(rows)},
                      tensor::MemoryClass::Ipu21Standard};
  p.requirements.output.format.layout = layout;
  const TensorType result{result_shape, p.requirements.output.format};
  const std::size_t inputs = std::min(operands.size(), p.requirements.inputs.size());
  for (std::size_t i = 0; i < inputs; ++i) {
    auto& input = p.requirements.inputs[i].format.layout;
    input = layout;
    // A broadcast operand lacks some of the result's extent, so its tiling is derived from the
    // result's; when none can be derived, the result's own tiling stays.
    if (auto tiling = tensor::resolved::broadcast_operand_tiling(operands[i].shape, result)) input.tiling = *tiling;
  }
  return p;
}

// Takes the layout operand `i` already has for both that input and the output, so that operand
// needs no rearranging. Refuses a missing operand or input, or one whose precision differs from
// the output's.
std::optional<OperatorPlan> preserve_policy(OperatorPlan p, std::uint16_t i, std::span<const TensorType> operands,
                                            const TensorShape& result_shape) {
  auto& inputs = p.requirements.inputs;
  if (i >= operands.size() || i >= inputs.size()) return std::nullopt;
  if (inputs[i].format.precision != p.requirements.output.format.precision) return std::nullopt;
  const Layout& layout = operands[i].format.layout;
  inputs[i].format.layout = layout;
  p.requirements.output.format.layout = layout;
  // An addition reads its operands together, so all inputs get the same layout. Operand `i` must
  // have the full result shape, and an order other than row-major is accepted only when no operand
  // is broadcast.
  if (p.family.is<plan::family::Add>()) {
    if (operands[i].shape != result_shape) return std::nullopt;
    const bool all_equal = std::all_of(operands.begin(), operands.end(),
                                       [&](const TensorType& t) { return t.shape == result_shape; });
    if (layout.order.kind() != ElementOrder::Kind::RowMajor && !all_equal) return std::nullopt;
    for (auto& input : inputs) input.format.layout = layout;
  }
  return p;
}

// Narrows the operands the output may alias to those with the result's shape and exactly the
// output's format. It reads the final formats, so it must run after a plan's layouts are settled.
// The list may end up empty.
void resolve_aliasing(OperatorPlan& p, std::span<const TensorType> operands, const TensorShape& result_shape) {
  auto* alias = p.requirements.output_aliasing.get_if<plan::aliasing::MayAliasInputs>();
  if (!alias) return;
  const auto& inputs = p.requirements.inputs;
  std::erase_if(alias->operands, [&](std::uint16_t i) {
    return !(i < operands.size() && i < inputs.size() && operands[i].shape == result_shape &&
             inputs[i].format == p.requirements.output.format);
  });
}

// True only for a blocked GEMM with parallel reduction that agrees with the constraint on all
// compared fields; any other plan is rejected.
bool matches_constraint(const OperatorPlan& p, const compile::config::GemmPlanConstraint& c) {
  const auto* d = p.dispatch.get_if<plan::dispatch::BlockedGemm>();
  const auto* pr = d ? d->distribution.get_if<plan::distribution::ParallelReduction>() : nullptr;
  if (!pr || d->orientation != c.orientation) return false;
  // The weight is the right operand in normal orientation and the left one when swapped, and its
  // memory class and staging are compared below.
  const std::size_t weight = c.orientation == plan::GemmOrientation::Normal ? 1 : 0;
  if (weight >= p.requirements.inputs.size()) return false;
  const auto& w = p.requirements.inputs[weight];
  return pr->row_partitions == c.row_partitions && pr->column_partitions == c.column_partitions &&
         pr->inner_partitions == c.inner_partitions && pr->result_row_partitions == c.result_row_partitions &&
         pr->result_column_partitions == c.result_column_partitions &&
         d->output_column_block == c.output_column_block && w.format.layout.memory_class == c.weight_memory_class &&
         w.local_staging == c.local_weight_staging && pr->reduction_staging == c.reduction_staging;
}

}  // namespace

// `parameters` flags operands by position, and the flagged ones also get storage variants of their
// own. Plan order is deterministic for given inputs to the extent the helpers are, since parallel
// results are joined by index rather than by completion.
std::vector<OperatorPlan> detail::plans(const graph::Operation& op, std::span<const TensorType> operands,
                                        std::span<const bool> parameters, const TensorShape& result_shape,
                                        const PipelineConfig& config, cache::FragmentCache& cache,
                                        bool layout_sensitive_result, std::optional<GroupedOutputLayout> grouped,
                                        std::span<const Layout> direct_layouts,
                                        std::span<const demand::OutputDemand> demands) {
  const compile::config::GemmPlanConstraint* constraint = nullptr;
  // The first constraint naming this operation is used; further ones for it are not looked at.
  for (const auto& c : config.gemm_plan_constraints) {
    if (c.source_operation == op.id.value) {
      constraint = &c;
      break;
    }
  }
  std::vector<OperatorPlan> list;
  if (const auto* attention = std::get_if<graph::AttentionOptions>(&op.kind)) {
    bool stop = false;
    attention_plans(op, *attention, operands, config, list, stop);
    // Returns before the catalogue is consulted, so no entry can bring back a plan for a key
    // without rows.
    if (stop) return {};
  } else if (const auto* slice = std::get_if<graph::AxisSlice>(&op.kind)) {
    if (operands.size() == 1) {
      // One plan leaves the result in the operand's format; the next offers it partitioned by
      // rows, unless the result has rank 0.
      list.push_back(view_plan(plan::family::Slice{*slice}, operands[0].format, operands[0].format));
      if (auto rows = row_partitioned(result_shape, config.tile_count)) {
        list.push_back(view_plan(plan::family::Slice{*slice}, operands[0].format,
                                 TensorFormat{operands[0].format.precision, *rows}));
      }
    }
  } else if (const auto* view = std::get_if<tensor::AxisFactorView>(&op.kind)) {
    view_plans(*view, operands, result_shape, config, direct_layouts, list);
  }
  layout_preserving_plans(op, operands, result_shape, config, list);
  // Built once the direct plans are in, so that catalogue plans equal to them are dropped.
  UniquePlans unique_list(list);

  using compile::config::GemmOutputPacking;
  const auto packing = config.gemm_output_packing;
  const TensorType result_type{result_shape, {}};
  // The supported plans of one catalogue entry, in the order they are made.
  const auto entry_plans = [&](const catalogue::OperatorCandidate& candidate) -> std::vector<OperatorPlan> {
    plan::OperatorFamily family;
    if (const auto* concrete = candidate.get_if<catalogue::ConcreteOperatorCandidate>()) {
      family = concrete->plan.family;
    } else {
      const auto& pg = *candidate.get_if<catalogue::ParallelGemm>();
      family = plan::family::Gemm{pg.options, pg.multiply, pg.accumulate};
    }
    if (!demand::operator_matches(op.kind, family)) return {};
    plan::OperatorFamily expected = family;
    if (const auto* gemm = family.get_if<plan::family::Gemm>()) {
      // A precision configured for this operation replaces the catalogue's. F32 multiplication
      // accumulates in F32, anything else in F16.
      if (const auto it = config.gemm_precisions.find(op.id); it != config.gemm_precisions.end()) {
        expected = plan::family::Gemm{gemm->options, it->second,
                                      it->second == Precision::f32() ? kernel::AccumulationPrecision::F32
                                                                     : kernel::AccumulationPrecision::F16};
      }
    }
    std::vector<OperatorPlan> candidates;
    if (const auto* pg = candidate.get_if<catalogue::ParallelGemm>()) {
      // Grids are generated for `expected`, so a parallel entry follows a configured precision,
      // whereas a concrete entry below is dropped if its family differs from it.
      for (auto orientation : {plan::GemmOrientation::Normal, plan::GemmOrientation::Swapped}) {
        auto grids = detail::parallel_reduction_candidates(expected, pg->tile_count, operands, result_shape, config,
                                                           cache, orientation, layout_sensitive_result, constraint,
                                                           grouped, demands);
        candidates.insert(candidates.end(), std::make_move_iterator(grids.begin()),
                          std::make_move_iterator(grids.end()));
      }
    } else {
      const auto& concrete = *candidate.get_if<catalogue::ConcreteOperatorCandidate>();
      if (!(concrete.plan.family == expected)) return {};
      std::optional<OperatorPlan> adapted;
      const auto& policy = concrete.format_policy;
      if (policy.is<catalogue::policy::Concrete>()) {
        adapted = concrete.plan;
      } else if (policy.is<catalogue::policy::RowMajorGrid>() || policy.is<catalogue::policy::RowMajorRows>()) {
        adapted = row_major_policy(concrete.plan, policy.is<catalogue::policy::RowMajorGrid>(), operands, result_shape);
      } else {
        adapted = preserve_policy(concrete.plan, policy.get_if<catalogue::policy::PreserveInputLayout>()->operand,
                                  operands, result_shape);
      }
      if (!adapted) return {};
      candidates.push_back(*adapted);
      if (policy.is<catalogue::policy::RowMajorRows>()) {
        // Read from the catalogue plan, because `row_major_policy` has already replaced the tile
        // count in `adapted`.
        const std::uint16_t own_tiles = concrete.plan.requirements.output.format.layout.tiling.tile_count;
        for (std::uint16_t parts : {2, 4, 8, 16, 32}) {
          if (auto v = layernorm_part_variant(*adapted, parts, operands, result_shape, own_tiles)) {
            candidates.push_back(std::move(*v));
          }
        }
      }
    }
    if (packing == GemmOutputPacking::Packed || (packing == GemmOutputPacking::Automatic && grouped)) {
      // The count is fixed before the loop so that appended packed plans are not visited
      // themselves. Appending may also move the vector, so `d` must not be used after it.
      const std::size_t n = candidates.size();
      for (std::size_t i = 0; i < n; ++i) {
        const auto* d = candidates[i].dispatch.get_if<plan::dispatch::BlockedGemm>();
        if (!d || !d->distribution.is<plan::distribution::OutputStationary>()) continue;
        if (auto packed = demand::packed_gemm_output(candidates[i], result_shape)) candidates.push_back(std::move(*packed));
      }
    }
    UniquePlans unique_candidates(candidates);
    for (std::size_t j = 0; j < parameters.size(); ++j) {
      if (!parameters[j]) continue;
      // Taken anew for each parameter, so variants made for earlier parameters are varied again
      // and combinations arise: if each parameter adds one variant per plan, one plan becomes 2,
      // then 4.
      const std::size_t n = candidates.size();
      for (std::size_t i = 0; i < n; ++i) {
        for (auto& v : independent_parameter_storage(candidates[i], operands, j, config)) {
          unique_candidates.push(std::move(v));
        }
      }
    }
    // Each plan's check resolves its layouts: on the pool, kept in plan order.
    const std::vector<char> supported = support::parallel::map(
        candidates.size(), [&](std::size_t i) -> char { return candidates[i].supports(operands, result_type); });
    std::vector<OperatorPlan> out;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (!supported[i]) continue;
      // Done before the plans reach `unique_list`, so they are compared with their aliasing
      // already resolved.
      resolve_aliasing(candidates[i], operands, result_shape);
      out.push_back(std::move(candidates[i]));
    }
    return out;
  };
  // The entries make their plans side by side (a GEMM entry enumerates and
  // screens hundreds of grids on its own, one entry after another most of a
  // whole-chip build's planning); they join the list in catalogue order.
  const auto context = support::log::SpanContext::current();
  std::vector<std::vector<OperatorPlan>> made =
      support::parallel::map(config.operator_candidates.size(), [&](std::size_t c) {
        // A worker thread does not inherit the caller's log spans, so they are entered here.
        // Workers run `entry_plans` at the same time on the same captures, `cache` included;
        // anything it changes must be local or support concurrent use.
        const support::log::EnteredSpans entered(context);
        return entry_plans(config.operator_candidates[c]);
      });
  for (std::vector<OperatorPlan>& plans : made) {
    // Joining happens on the calling thread after the workers are done, as `UniquePlans` has no
    // locking.
    for (OperatorPlan& p : plans) unique_list.push(std::move(p));
  }

  const auto& scales = config.attention_fp8_scales;
  // With either scale set, only attention plans carrying exactly the configured pair remain; plans
  // of other kinds go too.
  if (std::holds_alternative<graph::AttentionOptions>(op.kind) && (scales[0] || scales[1])) {
    std::erase_if(list, [&](const OperatorPlan& p) {
      const auto* a = p.dispatch.get_if<plan::dispatch::Attention>();
      return !a || a->fp8_scales != scales;
    });
  }
  // Flags are `char` because `std::vector<bool>` packs neighbours into one word, which threads
  // cannot write independently. The list must stay unchanged while the checks run.
  const std::vector<char> refused = support::parallel::map(list.size(), [&](std::size_t i) -> char {
    const OperatorPlan& p = list[i];
    // When packing is demanded, a GEMM plan must have a block-major output order with an output
    // group; this is tested before the memory check, which it spares.
    if (packing == GemmOutputPacking::Packed && p.family.is<plan::family::Gemm>()) {
      const auto& order = p.requirements.output.format.layout.order;
      if (!order.block_major_order() || !order.gemm_output_group()) return true;
    }
    return !bind::plan_fits_operator_memory(p, operands, result_type, config);
  });
  {
    // Plans are moved out only now that all checks are finished, and the survivors keep their
    // order.
    std::vector<OperatorPlan> fitting;
    fitting.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!refused[i]) fitting.push_back(std::move(list[i]));
    }
    list = std::move(fitting);
  }
  // Applied last, so the logged count is the number of plans returned; it can be zero, and no
  // unconstrained plan is put back.
  if (constraint) {
    std::erase_if(list, [&](const OperatorPlan& p) { return !matches_constraint(p, *constraint); });
    KORVEL_EVENT(Info, kTarget, "applied GEMM plan constraint", {"source_operation", constraint->source_operation},
                 {"matching_plans", list.size()}, {"constraint", support::debug(*constraint)});
  }
  return list;
}

}  // namespace zaz_ozazoda::planner::candidates
