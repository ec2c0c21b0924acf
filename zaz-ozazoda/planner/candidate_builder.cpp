/*
 * Turns the operations of a graph region into mid-level operations by choosing one plan for each.
 * Builder::region walks them in order: it looks up the operands, obtains candidate plans, prices
 * them, emits the winner and brings the result into its boundary format. A repeat goes through
 * Builder::repeat, which calls region again for the body. The value table, value_map and the
 * recipe are shared by all of this and grow as it proceeds, so an operation must come after the
 * producers of its operands. Pricing works on scratch tables and leaves that state alone.
 */
#include "zaz-ozazoda/planner/candidate_builder.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <set>
#include <utility>
#include <variant>

#include "support/arith.h"
#include "support/error.h"
#include "support/parallel.h"
#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/estimate/mid.h"
#include "zaz-ozazoda/estimate/mid_budget.h"
#include "zaz-ozazoda/estimate/operation_cost.h"
#include "zaz-ozazoda/estimate/tensor_bytes.h"
#include "zaz-ozazoda/mid/cast_order.h"
#include "zaz-ozazoda/mid/copy.h"
#include "zaz-ozazoda/planner/cache.h"
#include "zaz-ozazoda/planner/candidates/demand.h"
#include "zaz-ozazoda/planner/candidates/search.h"
#include "zaz-ozazoda/planner/parameter_homes.h"

namespace zaz_ozazoda::planner::build {

using error::LoweringError;
using graph::OperationId;
using graph::ValueId;
using mid::MidOperation;
using mid::MidValue;
using mid::MidValueId;
using tensor::Layout;
using tensor::TensorFormat;
using tensor::TensorType;

namespace {

// Upper bound on the bytes of whole rows that canonical gathers on a tile by choice; a tile gets
// more when there are too few tiles to go round.
constexpr std::uint64_t kCanonicalRowBytes = 16'384;

// Gives 4 for 5 and 8 for 8. Zero is mapped to 1, because std::bit_floor(0) is 0 and callers need
// a usable count.
std::uint64_t largest_power_of_two_at_most(std::uint64_t n) { return n == 0 ? 1 : std::bit_floor(n); }

// An id is an index into the value table, so it must be taken right before the push_back of the
// value it names.
MidValueId next_id(const bind::ValueBuilder& values) {
  return MidValueId(static_cast<std::uint32_t>(values.values.size()));
}

// Same variant and, for FP8, the same scale.
bool same_precision(const tensor::Precision& a, const tensor::Precision& b) { return a == b; }

// A layout whose tiles each hold one part of the rows: the row axis (second
// to last) split `parts` ways, part i on the `group` tiles from i * group on
// (its replicas, or its column parts at unit stride), over parts * group tiles.
struct RowSplit {
  std::uint32_t parts = 0;
  std::uint32_t group = 1;
  // With 8 parts in groups of 2, the rows cover 16 tiles.
  std::uint32_t tiles() const { return parts * group; }
};

// Reads a layout as a RowSplit, or gives nothing when the tiles do not follow that pattern. A row
// axis of 8 partitions with stride 2 over 16 tiles becomes 8 parts in groups of 2: tiles 0 and 1
// hold part 0, tiles 2 and 3 hold part 1.
std::optional<RowSplit> row_split(const Layout& layout) {
  const auto& tiling = layout.tiling;
  const auto strides = tiling.axis_strides();
  if (!strides) return std::nullopt;
  std::optional<RowSplit> rows;
  for (std::size_t a = 0; a < tiling.axes.size(); ++a) {
    const tensor::AxisTiling& axis = tiling.axes[a];
    // An axis with one partition places nothing, so it cannot break the pattern and is skipped.
    if (axis.partitions <= 1 || axis.axis != tensor::TensorAxis::from_end(2)) continue;
    // Rows split by two separate axes have no single stride from one part to the next.
    if (rows) return std::nullopt;
    rows = RowSplit{axis.partitions, (*strides)[a]};
  }
  // The parts must account for the whole tile count; 8 parts in groups of 2 on 32 tiles would
  // leave the placement of the other 16 unexplained.
  if (!rows || rows->group == 0 || rows->tiles() != tiling.tile_count) return std::nullopt;
  // Every other split stays inside a part's group of tiles.
  if (tiling.replicas > rows->group) return std::nullopt;
  for (std::size_t a = 0; a < tiling.axes.size(); ++a) {
    const tensor::AxisTiling& axis = tiling.axes[a];
    if (axis.partitions <= 1 || axis.axis == tensor::TensorAxis::from_end(2)) continue;
    // Stride times partitions is how far an axis reaches. In a group of 4, a column split of 4 at
    // stride 1 reaches 4 and fits, while one at stride 2 reaches 8 and would run into the next
    // part's tiles. The product is taken in 64 bits so that it cannot wrap.
    if (std::uint64_t{(*strides)[a]} * axis.partitions > rows->group) return std::nullopt;
  }
  return rows;
}

}  // namespace

// Says by how many tiles a product's owners should be rotated so that its rows do not meet their
// source and their destination on the first tiles alone. It applies to output-stationary blocked
// GEMMs in the normal orientation, and gives nothing when no shift is called for. An absent `left`
// means the left operand moves along, and an absent `boundary` means the result is not converted.
std::optional<std::uint16_t> product_owner_shift(const plan::OperatorPlan& plan, const std::optional<Layout>& left,
                                                 const std::optional<TensorFormat>& boundary,
                                                 std::uint16_t tile_count) {
  const auto* blocked = plan.dispatch.get_if<plan::dispatch::BlockedGemm>();
  if (!blocked || !blocked->distribution.is<plan::distribution::OutputStationary>() ||
      blocked->orientation != plan::GemmOrientation::Normal || plan.requirements.inputs.empty() || tile_count < 2) {
    return std::nullopt;
  }
  const auto product = row_split(plan.requirements.inputs[0].format.layout);
  const auto result = row_split(plan.requirements.output.format.layout);
  // One shift serves both the operand and the result, so the two must split their rows over tiles
  // in the same way.
  if (!product || !result || product->parts != result->parts || product->group != result->group) return std::nullopt;
  // A left operand that takes the product's own layout moves with it.
  const auto from = left ? row_split(*left) : product;
  if (!from) return std::nullopt;
  // Without a conversion at the boundary the result stays where it is made.
  const auto to = boundary ? row_split(boundary->layout) : from;
  // With neither a left layout nor a boundary, `to` is the product's own split. Both strict
  // comparisons below then fail and nothing is shifted.
  if (!to) return std::nullopt;
  // Finer rows sit one group of tiles over, coarser ones one tile back.
  const std::uint32_t tiles = product->tiles();
  // Without `left`, `from` equals the product, so its comparison could not succeed and is left
  // out. For a product of 16 parts in groups of 1, with source and boundary on 8 tiles, the shift
  // is 1. The bound on the group keeps the shift below the tile count.
  if ((!left || tiles > from->tiles()) && tiles > to->tiles() && product->group < tile_count) {
    return static_cast<std::uint16_t>(product->group);
  }
  if (product->group == 1 && (!left || tiles < from->tiles()) && tiles < to->tiles()) {
    // Moving forward by all tiles but one is the same as one tile back: on 64 tiles the shift is
    // 63.
    return static_cast<std::uint16_t>(tile_count - 1);
  }
  return std::nullopt;
}

// The default row-major layout. Tensors of rank 2 or more are split by rows, those of lower rank
// into small blocks of elements. The partition count also becomes the tiling's tile count, so a
// small tensor may use fewer tiles than it is offered.
std::expected<Layout, tensor::LayoutError> canonical(const tensor::TensorShape& shape,
                                                     const tensor::Precision& precision, std::uint16_t tile_count,
                                                     bool capacity_baseline) {
  const bool empty = std::any_of(shape.dims.begin(), shape.dims.end(), [](std::uint32_t d) { return d == 0; });
  // Rejecting empty shapes first keeps the divisors below, such as the bytes of a row, from being
  // zero on account of a dimension.
  if (tile_count == 0 || empty) return std::unexpected(tensor::LayoutError::EmptyTileGroup{});
  const std::uint64_t element_bytes = precision.element_bytes();

  tensor::AxisTiling axis;
  axis.padding_groups = 1;
  axis.shard_padding_multiple = 1;
  axis.padding = tensor::Padding::Reject;
  axis.tile_stride = std::nullopt;
  std::uint64_t partitions = 0;
  if (shape.rank() >= 2) {
    const std::uint64_t rows = shape.dims[shape.rank() - 2];
    axis.axis = tensor::TensorAxis::from_end(2);
    axis.block_size = 1;
    axis.padding_multiple = 1;
    if (capacity_baseline) {
      // The baseline spreads rows as widely as it can: 100 rows on 64 tiles give 64 partitions,
      // and 10 rows give 10.
      partitions = std::min<std::uint64_t>(tile_count, rows);
    } else {
      // Here a row takes in every dimension but the row axis, leading ones included. The product
      // saturates, so a huge shape counts as too large to gather instead of wrapping to a small
      // number.
      std::uint64_t row_bytes = element_bytes;
      for (std::size_t i = 0; i < shape.rank(); ++i) {
        if (i != shape.rank() - 2) row_bytes = support::sat_mul(row_bytes, shape.dims[i]);
      }
      const std::uint64_t fitting = row_bytes <= kCanonicalRowBytes ? kCanonicalRowBytes / row_bytes : 0;
      const std::uint64_t p = largest_power_of_two_at_most(std::max<std::uint64_t>(fitting, 1));
      // Gathers a power of two of rows per tile when they fit. On 16 tiles, 100 rows of 512 bytes
      // give p = 32, so a tile takes max(7, 32) = 32 rows and 4 partitions result. With 1000 rows
      // the first term wins: 63 rows per tile and 16 partitions. That term also keeps the
      // partitions within tile_count.
      const std::uint64_t rows_per_tile = std::max(support::div_ceil(rows, tile_count), std::min(rows, p));
      partitions = support::div_ceil(rows, rows_per_tile);
    }
  } else {
    // A scalar is laid out as one element.
    const std::uint64_t length = shape.rank() == 0 ? 1 : shape.dims.front();
    // Starts from the elements that fill 8 bytes and halves until the block divides the length, as
    // padding is rejected. Ten elements of 2 bytes go from a block of 4 to one of 2, which makes 5
    // blocks to distribute.
    std::uint64_t block = 8 / element_bytes;
    while (block > 1 && length % block != 0) block /= 2;
    axis.axis = tensor::TensorAxis::linear();
    axis.block_size = static_cast<std::uint32_t>(block);
    axis.padding_multiple = static_cast<std::uint32_t>(block);
    partitions = std::min<std::uint64_t>(tile_count, length / block);
  }
  // The narrowing loses nothing, because each branch above keeps the count at or below tile_count.
  axis.partitions = static_cast<std::uint16_t>(partitions);
  return Layout{tensor::ElementOrder::row_major(),
                tensor::TensorTiling{static_cast<std::uint16_t>(partitions), 1, {axis}},
                tensor::MemoryClass::Ipu21Standard};
}

// Splits a tensor of any rank over its elements in linear order, ignoring its rows. A 6 by 6
// tensor of 1-byte elements has 36 elements, so the block shrinks from 8 to 4 and makes 9 blocks:
// 4 partitions on 4 tiles, 9 partitions on 64.
std::expected<Layout, tensor::LayoutError> flat_parameter_layout(const tensor::TensorShape& shape,
                                                                 const tensor::Precision& precision,
                                                                 std::uint16_t tile_count) {
  std::uint64_t elements = 1;
  // A zero dimension still brings the saturating product to zero, which the check after the loop
  // turns into an error.
  for (std::uint32_t d : shape.dims) elements = support::sat_mul(elements, d);
  if (tile_count == 0 || elements == 0) return std::unexpected(tensor::LayoutError::EmptyTileGroup{});
  std::uint64_t block = 8 / precision.element_bytes();
  while (block > 1 && elements % block != 0) block /= 2;
  const auto partitions = static_cast<std::uint16_t>(std::min<std::uint64_t>(tile_count, elements / block));
  const tensor::AxisTiling axis{tensor::TensorAxis::linear(), partitions, 1, static_cast<std::uint32_t>(block),
                                static_cast<std::uint32_t>(block), 1, tensor::Padding::Reject, std::nullopt};
  return Layout{tensor::ElementOrder::row_major(), tensor::TensorTiling{partitions, 1, {axis}},
                tensor::MemoryClass::Ipu21Standard};
}

Builder::Builder(recipe::Recipe recipe_in, const graph::ComputeGraph* graph,
                 const compile::config::PipelineConfig* config, std::shared_ptr<const bind::detail::Pricing> pricing,
                 cache::FragmentCache* cache)
    : recipe(std::move(recipe_in)),
      graph_(graph),
      config_(config),
      pricing_(std::move(pricing)),
      cache_(cache) {
  // Decided once, from the recipe as it was handed in. region adds plans and open boundaries to
  // the same recipe, so testing it later would make a fresh build look like one with saved choices
  // and change how its remaining plans are ranked.
  has_choices = !recipe.plans.empty() || !recipe.open_boundaries.empty();
  // Starts from the graph's outputs and drops the ones an operation takes as input;
  // boundary_format leaves the rest as they are made.
  unread_outputs_.insert(graph_->outputs().begin(), graph_->outputs().end());
  std::set<ValueId> read_as_laid_out(graph_->outputs().begin(), graph_->outputs().end());
  for (const graph::Operation& operation : graph_->walk_operations()) {
    for (ValueId input : operation.inputs) unread_outputs_.erase(input);
    const bool relays = std::holds_alternative<tensor::AxisFactorView>(operation.kind) ||
                        std::holds_alternative<graph::AttentionOptions>(operation.kind);
    // An input goes to one of two sets according to its reader. A value read by an attention and
    // also by a product lands in both, and the loop at the end removes it from relaid_only_: a
    // single reader that uses the layout is enough.
    for (ValueId input : operation.inputs) (relays ? relaid_only_ : read_as_laid_out).insert(input);
    if (const auto* repeat = std::get_if<graph::Repeat>(&operation.kind)) {
      // The yields of a body count as read in their layout, since repeat converts them to the
      // carried values' format.
      read_as_laid_out.insert(repeat->body.yields.begin(), repeat->body.yields.end());
    }
  }
  for (ValueId v : read_as_laid_out) relaid_only_.erase(v);
}

// There are three outcomes: a format the result must be brought into, an empty optional when it
// stays as produced, and an error when no canonical layout exists. trial_price and region both ask
// here, so a trial pays for the same default boundary that the build would add.
std::expected<std::optional<TensorFormat>, tensor::LayoutError> Builder::boundary_format(
    ValueId result, const tensor::TensorShape& shape, const tensor::Precision& precision) const {
  // A fixed output format wins over an open boundary a saved recipe names.
  if (const auto fixed = config_->outputs.find(result); fixed != config_->outputs.end()) return fixed->second;
  if (recipe.open_boundaries.contains(result)) return std::nullopt;
  // Only the host reads such a result, and it reads any layout: bringing it
  // into the canonical one would only add an exchange at the end.
  if (unread_outputs_.contains(result)) return std::nullopt;
  // Its readers lay it out afresh whatever layout it has: the canonical one
  // would be a round trip on the way.
  if (relaid_only_.contains(result)) return std::nullopt;
  auto layout = canonical(shape, precision, config_->tile_count, config_->capacity_baseline);
  // Fails for an empty shape, for example; region reports this as a Layout error, while
  // trial_price drops the plan.
  if (!layout) return std::unexpected(std::move(layout.error()));
  return TensorFormat{precision, std::move(*layout)};
}

// Tells whether an operand is a host input that already lies exactly as the plan requires, so that
// its placement can move together with the product.
bool Builder::host_written(MidValueId id, const TensorFormat& required) const {
  const MidValue& value = values.value(id);
  const auto& inputs = graph_->inputs();
  // Ids from the number of graph inputs upwards belong to values made later, because bind_inputs
  // creates the inputs first and in order.
  if (id.value >= inputs.size()) return false;
  const graph::GraphInput& input = inputs[id.value];
  // The owners must still be the identity map. Once an earlier product has shifted this input, it
  // no longer qualifies and a second product cannot move it again.
  return input.value == value.origin && input.kind == graph::GraphInputKind::Host &&
         config_->automatic_inputs.contains(input.value) && value.owners == tensor::OwnerMap{} &&
         value.tensor_type.format == required;
}

// Builds the tuple by which evaluations are ranked, compared from the first entry on with the
// smaller one winning. Code that reads an entry by position, such as leave_open, depends on the
// order chosen here.
SelectionKey Builder::key(std::uint64_t cycles, std::uint64_t largest_standard, std::uint64_t exchange_rows,
                          std::uint64_t total) const {
  const std::uint64_t standard = config_->capacity_baseline ? largest_standard : 0;
  // Rebuilding from saved choices ranks by cycles first; the capacity baseline with no saved
  // choices ranks by total memory first.
  if (has_choices) return {cycles, standard, exchange_rows, total};
  if (config_->capacity_baseline) return {total, standard, exchange_rows, cycles};
  // Memory first, but only past what one operation may hold of a tile: among
  // plans that leave the rest of the budget free the faster one wins, so a
  // product is not split along its inner dimension just to hold less.
  const std::uint64_t spare = config_->tile_memory_budget_bytes / 2;
  // With a budget of 600000 bytes the spare half is 300000. A plan of 250000 bytes and 900 cycles
  // and one of 290000 bytes and 700 cycles both start with 0, so the second wins on cycles. A plan
  // of 310000 bytes ranks after both, however fast it is.
  return {total > spare ? total : 0, standard, cycles, total};
}

namespace {

// What the result's fixed readers pay to get it in their order: each order
// that panels cannot carry the result's own into starts with unpacking the
// result, shard by shard, into row-major order.
std::uint64_t reader_repack_cycles(const PairContext& context, const plan::OperatorPlan& plan) {
  const TensorFormat& written = plan.requirements.output.format;
  // A result already in row-major order needs no unpacking, whoever reads it.
  if (written.layout.order.kind() == tensor::ElementOrder::Kind::RowMajor) return 0;
  std::uint64_t cycles = 0;
  for (const tensor::ElementOrder& order : context.read_orders) {
    if (order == written.layout.order) continue;
    TensorFormat read = written;
    read.layout.order = order;
    // An order the panels can be exchanged into directly costs nothing here. Each of the remaining
    // orders adds the unpacking once, so two such orders are charged twice.
    if (TensorFormat::supports_micro_panel_exchange(written, read)) continue;
    const TensorType result{*context.result_shape, written};
    cycles = support::sat_add(cycles, estimate::mid::row_major_unpack_cycles(result));
  }
  return cycles;
}

}  // namespace

// Prices one plan, with or without early casts. An operation the recipe lists under early casts is
// priced that way even when the pairing says otherwise.
std::optional<Evaluation> Builder::evaluate_pair(const PairContext& context, const plan::OperatorPlan& plan,
                                                 bool early) const {
  KORVEL_INVARIANT(!context.operation->results.empty(), "a priced operation has a result");
  const bool effective = early || recipe.early_casts.contains(context.operation->id);
  return config_->capacity_baseline ? trial_price(context, plan, effective) : fragment_price(context, plan, effective);
}

// Prices from the plan's cached fragment: its cycles, plus the conversion of each operand into the
// required format, plus what the readers pay to repack. The operands' conversions add cycles but
// no memory, so the memory entries are the fragment's own peaks.
std::optional<Evaluation> Builder::fragment_price(const PairContext& context, const plan::OperatorPlan& plan,
                                                  bool early) const {
  const graph::Operation& operation = *context.operation;
  const TensorType result_probe{*context.result_shape, {}};
  const auto [operand_types, result_type] = plan.tensor_types(context.operand_types, result_probe);
  const fragments::Fragment fragment = cache_->get(plan, operand_types, result_type);
  // A plan that has no fragment drops out of the ranking without failing the operation.
  if (!fragment) return std::nullopt;

  // Conversions are emitted into throwaway tables. That keeps the method const and lets
  // best_evaluation price pairings in parallel without touching the builder's values.
  bind::ValueBuilder scratch;
  std::vector<MidOperation> conversions;
  const auto& requirements = plan.requirements.inputs;
  for (std::size_t i = 0; i < context.operand_types.size() && i < requirements.size(); ++i) {
    const MidValueId id = next_id(scratch);
    scratch.values.push_back(MidValue{context.operand_types[i], tensor::OwnerMap{}, id, operation.results.front(), id});
    // The mark is carried over so that ensure_format sees the scratch operand as automatic, like
    // the value it describes.
    if (context.automatic[i]) scratch.automatic.insert(id);
    bind::detail::ensure_format(id, requirements[i].format, plan::OperandMaterialization::Complete, operation.id,
                                mid::LocalSite::from("input").at(static_cast<std::uint32_t>(i)), *pricing_, scratch,
                                conversions);
  }
  std::uint64_t cycles = support::sat_add(fragment->estimated_cycles, reader_repack_cycles(context, plan));
  for (const MidOperation& conversion : conversions) cycles = support::sat_add(cycles, conversion.estimated_cycles);
  const auto& peaks = fragment->peak_memory;
  // The fragment's own peaks stand for the pair whatever its early switch.
  SelectionKey ranked = key(cycles, 0, peaks.exchange_rows, peaks.total);
  // A pair whose operands the cost model cannot convert ranks after every
  // pair it can, also where memory ranks first.
  if (cycles >= estimate::cycles::kImpossibleConversionCycles) {
    // In a fresh build cycles are only the third entry of the key, so a huge count there could
    // still win on memory. Raising the first entry puts the pair behind the convertible ones under
    // each of the rankings.
    ranked[0] = support::sat_add(ranked[0], estimate::cycles::kImpossibleConversionCycles);
  }
  return Evaluation{ranked, plan, early};
}

// Prices a plan by emitting the operation into a small program of its own, applying the cast and
// copy rewrites and analysing the result against the budget. The capacity baseline uses this path,
// where peak memory must include conversions and operands that stay live.
std::optional<Evaluation> Builder::trial_price(const PairContext& context, const plan::OperatorPlan& plan,
                                               bool early) const {
  const graph::Operation& operation = *context.operation;
  const auto& requirements = plan.requirements.inputs;
  bind::ValueBuilder scratch;
  bind::Bindings bindings;
  std::vector<MidValueId> arguments;
  for (std::size_t i = 0; i < operation.inputs.size() && i < context.operand_types.size(); ++i) {
    TensorType type = context.operand_types[i];
    // An automatic parameter is priced in the compact layout it would receive from region if this
    // plan were its first consumer, with its iteration count taken into account.
    if (context.automatic[i] && context.parameters[i] && i < requirements.size()) {
      type.format.layout.order = requirements[i].format.layout.order;
      const auto copies = iteration_counts.find(context.operand_values[i]);
      auto layout = parameter_homes::compact_parameter_layout(
          type, copies == iteration_counts.end() ? 1 : copies->second, *config_);
      if (!layout) return std::nullopt;
      type.format.layout = std::move(*layout);
    }
    const MidValueId id = next_id(scratch);
    scratch.values.push_back(MidValue{std::move(type), tensor::OwnerMap{}, id, operation.inputs[i], id});
    // Parameters are not marked here because their layout was settled just above; other automatic
    // operands keep the mark.
    if (context.automatic[i] && !context.parameters[i]) scratch.automatic.insert(id);
    bindings.insert_or_assign(operation.inputs[i], id);
    arguments.push_back(id);
  }

  std::vector<MidOperation> operations;
  if (!bind::detail::emit_selected(operation, *context.result_shape, plan, *pricing_, *cache_,
                                   config_->tile_count, bindings, scratch, operations)) {
    return std::nullopt;
  }
  const ValueId result_value = operation.results.front();
  MidValueId result = bindings.at(result_value);
  const auto boundary =
      boundary_format(result_value, *context.result_shape, scratch.value(result).tensor_type.format.precision);
  if (!boundary) return std::nullopt;
  // The boundary conversion is part of the trial, so a plan whose result already has the right
  // format gains over one that must exchange it.
  if (*boundary) {
    result = bind::detail::ensure_format(result, **boundary, plan::OperandMaterialization::Complete, operation.id,
                                         mid::LocalSite::from("boundary"), *pricing_, scratch, operations);
  }

  // Operands read again later stay live past the operation.
  std::vector<MidValueId> yields{result};
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const auto count = context.use_counts->find(operation.inputs[i]);
    // A count of exactly one means this operation is the sole reader and the operand may die with
    // it. Yielding the others keeps their memory in the peak.
    if (count == context.use_counts->end() || count->second != 1) yields.push_back(arguments[i]);
  }
  mid::MidProgram trial =
      estimate::mid::region_program(config_->tile_count, arguments, operations, yields, scratch.values);
  // The first pass moves nothing and collects the sites that could move; the second moves all of
  // them. `unused` only receives the sites the second pass reports.
  if (early) {
    std::set<mid::WorkSite> available;
    mid::cast_order::reorder_region(trial.operations, trial.values, trial.yields, {}, available);
    std::set<mid::WorkSite> unused;
    mid::cast_order::reorder_region(trial.operations, trial.values, trial.yields, available, unused);
  }
  mid::copy::compose_region(trial.operations, trial.values, trial.yields);
  const auto analysis = estimate::mid::analyze_with_budget(trial, {}, *config_);
  // A trial the analysis cannot accept removes the plan from the ranking.
  if (!analysis) return std::nullopt;
  const auto& peaks = analysis->peaks;
  const std::uint64_t cycles = support::sat_add(analysis->cycles, reader_repack_cycles(context, plan));
  return Evaluation{key(cycles, peaks.maximum_standard_allocation, peaks.exchange_rows, peaks.total), plan, early};
}

// The capacity baseline also prices each plan with early casts, provided some operand changes
// precision. Three plans of which one needs a cast make four pairings. Other configurations price
// each plan once.
std::optional<Evaluation> Builder::best_evaluation(const PairContext& context,
                                                   const std::vector<plan::OperatorPlan>& candidates) const {
  // Every pairing is priced on the pool (a plan not priced before builds its
  // fragment), then the first with the least key wins, as in a scan.
  std::vector<std::pair<const plan::OperatorPlan*, bool>> pairings;
  // The pairings point into `candidates`, which must stay unchanged until the pricing is done.
  for (const plan::OperatorPlan& plan : candidates) {
    pairings.emplace_back(&plan, false);
    if (!config_->capacity_baseline) continue;
    const auto& requirements = plan.requirements.inputs;
    bool differs = false;
    for (std::size_t i = 0; i < context.operand_types.size() && i < requirements.size(); ++i) {
      differs = differs ||
                !same_precision(context.operand_types[i].format.precision, requirements[i].format.precision);
    }
    if (differs) pairings.emplace_back(&plan, true);
  }
  std::vector<std::optional<Evaluation>> evaluations = support::parallel::map(
      pairings.size(), [&](std::size_t i) { return evaluate_pair(context, *pairings[i].first, pairings[i].second); });
  std::optional<Evaluation> best;
  for (std::optional<Evaluation>& evaluation : evaluations) {
    // The strict comparison keeps the earliest of equal keys. Together with results stored by
    // index, this makes the choice independent of the order in which threads finish.
    if (evaluation && (!best || evaluation->key < best->key)) best = std::move(evaluation);
  }
  return best;
}

// Returns the plan and its early-cast switch. `candidates` must not be empty when `pinned` is set.
std::expected<std::pair<plan::OperatorPlan, bool>, LoweringError> Builder::select(
    const PairContext& context, const std::vector<plan::OperatorPlan>& candidates, bool pinned) const {
  const OperationId id = context.operation->id;
  // A pinned plan is taken unpriced, so rebuilding a saved recipe repeats its choices even where
  // the ranking would now prefer another plan.
  if (pinned) return std::pair{candidates.front(), recipe.early_casts.contains(id)};
  std::optional<Evaluation> best = best_evaluation(context, candidates);
  // Every candidate was rejected during pricing.
  if (!best) return std::unexpected(LoweringError::NoCandidate{id});
  return std::pair{std::move(best->plan), best->early};
}

namespace {

// How often each value is read: by the operations (an iterated repeat input
// once per iteration over it) and as a yield; saturating.
std::map<ValueId, std::uint32_t> use_counts_of(const graph::ComputeGraph& graph,
                                               const std::vector<graph::Operation>& operations,
                                               std::span<const ValueId> yields) {
  std::map<ValueId, std::uint32_t> use_counts;
  auto use = [&](ValueId v) {
    std::uint32_t& count = use_counts[v];
    // Stops at the largest value instead of wrapping, as callers test for a count of exactly one
    // and a wrapped counter could pass for a single use.
    if (count != UINT32_MAX) ++count;
  };
  for (const graph::Operation& operation : operations) {
    // An operation that takes the same value twice counts as two uses, so the value does not look
    // like a single-use operand.
    for (ValueId input : operation.inputs) use(input);
    if (const auto* repeat = std::get_if<graph::Repeat>(&operation.kind)) {
      for (graph::ValueSequenceId sequence : repeat->iterated_inputs) {
        KORVEL_INVARIANT(sequence.value < graph.sequences().size(), "a repeat iterates a sequence of the graph");
        const auto& values = graph.sequences()[sequence.value].values;
        // Only the elements the repeat reaches are counted: 3 iterations over a sequence of 5
        // values use the first 3.
        const std::size_t n = std::min<std::size_t>(repeat->count, values.size());
        for (std::size_t t = 0; t < n; ++t) use(values[t]);
      }
    }
  }
  // A value read once and also yielded has a count of 2, so it is not treated as dying at its
  // reader.
  for (ValueId yield : yields) use(yield);
  return use_counts;
}

}  // namespace

// Builds the operations of one region in order and returns them, while the values go into the
// shared table. It is called for the whole graph and, from repeat, for each body. After an
// operation is handled, value_map binds its first result to the form its readers should take.
std::expected<std::vector<MidOperation>, LoweringError> Builder::region(const std::vector<graph::Operation>& operations,
                                                                        std::span<const ValueId> yields,
                                                                        const graph::ShapeMap& shapes) {
  // The counts cover this region alone; a repeat's body gets its own when repeat calls back here.
  std::map<ValueId, std::uint32_t> use_counts = use_counts_of(*graph_, operations, yields);

  std::vector<MidOperation> out;
  if (operations.empty()) return out;
  const auto demands = candidates::demand::OutputDemands::make(operations, shapes, *config_);

  for (std::size_t i = 0; i < operations.size(); ++i) {
    const graph::Operation& operation = operations[i];
    if (std::holds_alternative<graph::Repeat>(operation.kind)) {
      // repeat appends to `out` itself, first the operations that prepare its inputs and then the
      // repeat.
      if (auto built = repeat(operation, use_counts, out); !built) return std::unexpected(std::move(built.error()));
      continue;
    }
    KORVEL_INVARIANT(!operation.results.empty(), "every graph operation has a result");

    // The operand types are copies taken now. Retargeting a parameter further down changes the
    // value table but not these.
    auto operands = bound_operands(operation);
    if (!operands) return std::unexpected(std::move(operands.error()));
    const std::vector<MidValueId>& operand_values = operands->values;
    const std::vector<TensorType>& operand_types = operands->types;

    const ValueId first_result = operation.results.front();
    const auto shape = shapes.find(first_result);
    if (shape == shapes.end()) return std::unexpected(LoweringError::MissingShape{first_result});
    const tensor::TensorShape& result_shape = shape->second;

    const bool result_is_output = std::find(yields.begin(), yields.end(), first_result) != yields.end();
    const auto pinned = recipe.plans.find(operation.id);
    std::vector<plan::OperatorPlan> candidates;
    if (pinned != recipe.plans.end()) {
      // A saved plan leaves a single candidate, which select returns without pricing.
      candidates.push_back(pinned->second);
    } else {
      auto generated = plans_for(operations, i, *operands, result_shape, result_is_output, use_counts, demands);
      if (!generated) return std::unexpected(std::move(generated.error()));
      candidates = std::move(*generated);
    }

    const PairContext context{&operation,
                              operand_values,
                              operand_types,
                              operands->parameter_span(),
                              operands->automatic_span(),
                              &result_shape,
                              &use_counts,
                              demands.read_orders(first_result)};
    auto chosen = select(context, candidates, pinned != recipe.plans.end());
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    auto& [plan, early] = *chosen;

    // Only operations that were really searched list alternatives. The list can be moved away here
    // because select returned a plan of its own.
    if (pinned == recipe.plans.end()) alternatives.insert_or_assign(operation.id, std::move(candidates));
    // Recording the choice pins it, so a build from the finished recipe takes the same plans. It
    // also tells leave_open which operations are already decided.
    recipe.plans.insert_or_assign(operation.id, plan);
    if (early) recipe.early_casts.insert(operation.id);

    // The first consumer in build order fixes an automatic parameter's layout.
    const auto& requirements = plan.requirements.inputs;
    for (std::size_t k = 0; k < operand_values.size() && k < requirements.size(); ++k) {
      const MidValueId v = operand_values[k];
      if (!values.automatic.contains(v) || !values.parameters.contains(v)) continue;
      if (reads_in_place(plan, operand_types, result_shape, k)) {
        // Adds up the largest shards of the other operands in the formats the plan requires, as
        // they occupy a tile together with this parameter while the operation runs.
        std::uint64_t beside = 0;
        for (std::size_t j = 0; j < operand_types.size() && j < requirements.size(); ++j) {
          if (j == k) continue;
          beside = support::sat_add(
              beside, estimate::tensor::maximum_shard_bytes(TensorType{operand_types[j].shape, requirements[j].format}));
        }
        // When the parameter is held in its reader's layout it is settled, and the compact layout
        // below is not applied.
        if (hold_in_reader_layout(v, operation.inputs[k], requirements[k].format, beside, use_counts)) continue;
      }
      TensorType type = values.value(v).tensor_type;
      // The compact layout adopts the element order of this consumer and leaves it to
      // compact_parameter_layout how the data is spread.
      type.format.layout.order = requirements[k].format.layout.order;
      const auto copies = iteration_counts.find(v);
      auto layout = parameter_homes::compact_parameter_layout(
          type, copies == iteration_counts.end() ? 1 : copies->second, *config_);
      if (!layout) return std::unexpected(LoweringError::NoCandidate{operation.id});
      values.retarget_automatic_input(v, std::move(*layout));
    }

    std::set<ValueId> parameter_origins;
    for (MidValueId v : operand_values) {
      // Origins are compared and not ids, because emission may add further values derived from the
      // same parameter.
      if (values.parameters.contains(v)) parameter_origins.insert(values.value(v).origin);
    }
    // Values from this index on are the ones this operation adds. The loops below use it to leave
    // earlier values alone.
    const std::size_t first_new = values.values.size();
    if (auto emitted = bind::detail::emit_selected(operation, result_shape, plan, *pricing_, *cache_,
                                                   config_->tile_count, value_map, values, out);
        !emitted) {
      return std::unexpected(std::move(emitted.error()));
    }
    // Parameter data keeps storage of its own on the identity owners.
    for (std::size_t k = first_new; k < values.values.size(); ++k) {
      MidValue& value = values.values[k];
      if (!parameter_origins.contains(value.origin)) continue;
      value.storage_group = value.id;
      value.owners = tensor::OwnerMap{};
    }

    const auto bound = value_map.find(first_result);
    KORVEL_INVARIANT(bound != value_map.end(), "emission binds the operation's result");
    // The precision comes from the value as emitted, so the canonical boundary changes the layout
    // and not the precision.
    auto boundary =
        boundary_format(first_result, result_shape, values.value(bound->second).tensor_type.format.precision);
    if (!boundary) return std::unexpected(LoweringError::Layout{std::move(boundary.error())});
    // Recorded in the recipe, so that the candidate built again from it
    // leaves the same boundary open.
    if (*boundary && leave_open(operations, i, bound->second, **boundary, shapes, yields, use_counts, demands)) {
      recipe.open_boundaries.insert(first_result);
      // From here on the result is treated as one without a boundary: the shift is computed
      // without a destination, and no conversion is added.
      boundary->reset();
    }
    // Rows split finer (or coarser) than where they come from and go to meet
    // those only on the first tiles, which would convert their share alone
    // while every other tile waits: one tile over, every row moves in the
    // exchanges instead.
    // A host input the product reads where the host writes it moves along.
    const bool left_follows = !requirements.empty() && host_written(operand_values.front(), requirements.front().format);
    const auto shift = product_owner_shift(
        plan, left_follows ? std::nullopt : std::optional(values.value(operand_values.front()).tensor_type.format.layout),
        *boundary, config_->tile_count);
    if (shift) {
      for (std::size_t k = first_new; k < values.values.size(); ++k) {
        MidValue& value = values.values[k];
        // A storage group older than this operation means the value shares memory with an earlier
        // one, which must not move. Parameter data is left out as well, having just been put on
        // the identity owners.
        if (value.storage_group.value < first_new || parameter_origins.contains(value.origin)) continue;
        value.owners = tensor::OwnerMap(*shift, nullptr);
      }
      // The left operand is older than `first_new`, so the loop passes over it and it needs the
      // same shift here; otherwise the product would no longer find it in place.
      if (left_follows) values.values[operand_values.front().value].owners = tensor::OwnerMap(*shift, nullptr);
    }
    // The result stays as emitted, and value_map already binds it.
    if (!*boundary) continue;
    const MidValueId converted =
        bind::detail::ensure_format(bound->second, **boundary, plan::OperandMaterialization::Complete, operation.id,
                                    mid::LocalSite::from("boundary"), *pricing_, values, out);
    // The shift holds for the product only, so a converted result goes back to the identity
    // owners. If no conversion was needed, `converted` is the product's own value and keeps its
    // shift.
    if (shift && converted != bound->second) values.values[converted.value].owners = tensor::OwnerMap{};
    // Readers later in the region, and the lookup of the yields, now find the converted value.
    value_map.insert_or_assign(first_result, converted);
  }
  return out;
}

// Collects ids, types and flags for an operation's inputs. An input that is not bound yet is an
// error for region, while leave_open takes the same failure to mean that the reader cannot be
// judged yet.
std::expected<Builder::Operands, LoweringError> Builder::bound_operands(const graph::Operation& operation) const {
  const std::size_t n = operation.inputs.size();
  Operands operands;
  // Plain bool arrays, because a std::vector<bool> packs its elements and cannot be viewed as a
  // span of bool.
  operands.parameters = std::make_unique<bool[]>(n + 1);
  operands.automatic = std::make_unique<bool[]>(n + 1);
  for (std::size_t k = 0; k < n; ++k) {
    const auto bound = value_map.find(operation.inputs[k]);
    if (bound == value_map.end()) return std::unexpected(LoweringError::UnknownValue{operation.inputs[k]});
    operands.values.push_back(bound->second);
    operands.types.push_back(values.value(bound->second).tensor_type);
    operands.parameters[k] = values.parameters.contains(bound->second);
    operands.automatic[k] = values.automatic.contains(bound->second);
  }
  return operands;
}

// Lists the plans for operation `i` without choosing among them. region calls it for the operation
// it is building, and leave_open to look ahead at a reader under different operand types.
std::expected<std::vector<plan::OperatorPlan>, LoweringError> Builder::plans_for(
    const std::vector<graph::Operation>& operations, std::size_t i, const Operands& operands,
    const tensor::TensorShape& result_shape, bool result_is_output, const std::map<ValueId, std::uint32_t>& use_counts,
    const candidates::demand::OutputDemands& demands) const {
  const graph::Operation& operation = operations[i];
  const auto search =
      candidates::search::CandidateSearch::make(&operations, i, result_is_output, &use_counts, config_, &demands);
  const auto generate = [&] {
    return search.generate(operands.types, operands.parameter_span(), operands.automatic_span(), result_shape,
                           *pricing_, *cache_);
  };
  // Only a GEMM's plans are worth keeping: screening them prices every
  // candidate, while other operations list theirs in microseconds, and
  // hold most of the plans.
  const bool remembered = generated_plans != nullptr && std::holds_alternative<graph::GemmOptions>(operation.kind);
  // The conditional yields a copy even when the memo answers, so the erase below cannot alter the
  // remembered list.
  auto candidates = remembered ? generated_plans->get(*config_, operation.id, operands.types, operands.parameter_span(),
                                                      operands.automatic_span(), generate)
                               : generate();
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  const auto is_attention = [](const plan::OperatorPlan& p) { return p.dispatch.is<plan::dispatch::Attention>(); };
  // When at least one attention plan exists the other kinds are removed, so the ranking compares
  // attention plans with each other.
  if (std::any_of(candidates->begin(), candidates->end(), is_attention)) {
    std::erase_if(*candidates, [&](const plan::OperatorPlan& p) { return !is_attention(p); });
  }
  if (candidates->empty()) return std::unexpected(LoweringError::NoCandidate{operation.id});
  return candidates;
}

// Decides whether a result should skip its canonical boundary because its only reader does better
// with the layout it was produced in. It prices the reader both ways, charges the closed variant
// for the conversion, and compares.
bool Builder::leave_open(const std::vector<graph::Operation>& operations, std::size_t i, MidValueId produced,
                         const TensorFormat& boundary, const graph::ShapeMap& shapes, std::span<const ValueId> yields,
                         const std::map<ValueId, std::uint32_t>& use_counts,
                         const candidates::demand::OutputDemands& demands) const {
  // Only a plan made afresh chooses; one built from a recipe keeps its
  // boundaries, and the capacity-first baseline keeps every one.
  if (has_choices || config_->capacity_baseline) return false;
  const graph::Operation& operation = operations[i];
  const ValueId result = operation.results.front();
  if (config_->outputs.contains(result)) return false;
  const auto count = use_counts.find(result);
  // With a second reader, or a yield beside the reader, the gain for one could be a loss for the
  // other, so the boundary stays.
  if (count == use_counts.end() || count->second != 1) return false;
  const auto reads = [&](const graph::Operation& op) {
    return std::find(op.inputs.begin(), op.inputs.end(), result) != op.inputs.end();
  };
  // The search starts behind operation `i`. It finds nothing when the single use is a yield or an
  // iterated input of a repeat, and the boundary then stays.
  const auto reader = std::find_if(operations.begin() + static_cast<std::ptrdiff_t>(i) + 1, operations.end(), reads);
  if (reader == operations.end() || std::holds_alternative<graph::Repeat>(reader->kind) || reader->results.empty() ||
      recipe.plans.contains(reader->id)) {
    return false;
  }
  // A reader whose other operands are not made yet is left to its turn.
  auto operands = bound_operands(*reader);
  if (!operands) return false;
  const auto shape = shapes.find(reader->results.front());
  if (shape == shapes.end()) return false;
  const auto j = static_cast<std::size_t>(reader - operations.begin());
  const bool reader_output = std::find(yields.begin(), yields.end(), reader->results.front()) != yields.end();
  // The position at which the reader takes the result, and the one operand type that differs
  // between the two prices.
  const auto k = static_cast<std::size_t>(std::find(reader->inputs.begin(), reader->inputs.end(), result) -
                                          reader->inputs.begin());
  // Overwrites that operand type on each call, so the calls do not affect one another. It gives
  // the best key over all the reader's plans, since another layout may favour another plan.
  const auto price = [&](const TensorType& type) -> std::optional<SelectionKey> {
    operands->types[k] = type;
    const auto candidates = plans_for(operations, j, *operands, shape->second, reader_output, use_counts, demands);
    if (!candidates) return std::nullopt;
    const PairContext context{&*reader,
                              operands->values,
                              operands->types,
                              operands->parameter_span(),
                              operands->automatic_span(),
                              &shape->second,
                              &use_counts,
                              demands.read_orders(reader->results.front())};
    const auto best = best_evaluation(context, *candidates);
    if (!best) return std::nullopt;
    return best->key;
  };
  const TensorType written = values.value(produced).tensor_type;
  const auto open = price(written);
  auto closed = price(TensorType{written.shape, boundary});
  // If either variant has no price there is nothing to compare, and the boundary is kept.
  if (!open || !closed) return false;

  bind::ValueBuilder scratch;
  const MidValueId id = next_id(scratch);
  scratch.values.push_back(MidValue{written, tensor::OwnerMap{}, id, result, id});
  std::vector<MidOperation> conversions;
  bind::detail::ensure_format(id, boundary, plan::OperandMaterialization::Complete, operation.id,
                              mid::LocalSite::from("boundary"), *pricing_, scratch, conversions);
  // A fresh plan's keys hold the bytes past the spare half of the budget
  // first and the cycles third (see `key`).
  for (const MidOperation& conversion : conversions) {
    (*closed)[2] = support::sat_add((*closed)[2], conversion.estimated_cycles);
  }
  // Faster, and holding no more of a tile past the budget's spare half.
  return (*open)[0] <= (*closed)[0] && (*open)[2] < (*closed)[2];
}

// True when no copy in the plan's fragment takes operand `k` as an input, which means the work
// reads it where it lies. region asks this before considering whether to hold a parameter in its
// reader's layout.
bool Builder::reads_in_place(const plan::OperatorPlan& plan, std::span<const TensorType> operands,
                             const tensor::TensorShape& result_shape, std::size_t k) const {
  const auto& requirements = plan.requirements.inputs;
  std::vector<TensorType> types;
  for (std::size_t j = 0; j < operands.size() && j < requirements.size(); ++j) {
    // The operands are described as already being in the formats the plan requires, so the
    // fragment shows what happens once the parameter is held that way.
    types.push_back(TensorType{operands[j].shape, requirements[j].format});
  }
  const fragments::Fragment fragment =
      cache_->get(plan, types, TensorType{result_shape, plan.requirements.output.format});
  // Without a fragment, or without that input, nothing shows an in-place read, and the parameter
  // falls back to the compact layout.
  if (!fragment || k >= fragment->inputs.size()) return false;
  const MidValueId operand = fragment->inputs[k].value;
  return std::none_of(fragment->operations.begin(), fragment->operations.end(), [&](const MidOperation& op) {
    return op.kind.get_if<mid::MidOperationKind::Copy>() != nullptr &&
           std::find(op.inputs.begin(), op.inputs.end(), operand) != op.inputs.end();
  });
}

// Tries to store a parameter in the layout its reader wants and reports whether it did. The
// running total and the set of held parameters change only on success, so after a false return the
// caller can still choose the compact layout.
bool Builder::hold_in_reader_layout(MidValueId parameter, ValueId input, const TensorFormat& required,
                                    std::uint64_t beside, const std::map<ValueId, std::uint32_t>& use_counts) {
  // The capacity-first baseline keeps every parameter compact.
  if (config_->capacity_baseline || !config_->parameters_in_reader_layout) return false;
  const auto count = use_counts.find(input);
  // A second reader might want another layout, and an iterated element takes up memory once per
  // iteration, so both cases are refused.
  if (count == use_counts.end() || count->second != 1 || iteration_counts.contains(parameter)) return false;
  const TensorType& type = values.value(parameter).tensor_type;
  // Only the layout can be retargeted; a parameter of another precision would need a cast in any
  // case.
  if (type.format.precision != required.precision) return false;
  const TensorType held{type.shape, required};
  if (!held.format.layout.resolve(type.shape)) return false;
  // A parameter its one reader takes in another layout is copied into that
  // layout on every run; held there instead, the copy goes, for memory that
  // stays taken. Such parameters together, with the reader's other operands
  // beside them, keep to half the budget, so the values of the run keep the
  // rest.
  const std::uint64_t bytes = support::sat_add(reader_layout_bytes, estimate::tensor::maximum_shard_bytes(held));
  // With a budget of 600000 the limit is 300000. If 200000 are already held and this shard takes
  // 60000, other operands of 50000 bring the sum to 310000 and it is refused; with 30000 it is
  // accepted, and 260000 is recorded.
  if (support::sat_add(bytes, beside) > config_->tile_memory_budget_bytes / 2) return false;
  if (!values.retarget_automatic_input(parameter, required.layout)) return false;
  // `beside` is not recorded, because the other operands matter only while this reader runs,
  // whereas the parameter stays.
  reader_layout_bytes = bytes;
  // build_operations passes this set on when it assigns the parameters their home tiles.
  reader_layout_parameters.insert(parameter);
  return true;
}

// Builds a repeat in stages: bind the inputs and sequences, give the body an argument for each,
// build the body through region, then convert what enters and leaves the loop to the formats the
// body settled on. The body comes before those conversions because its operations may still change
// the layout of automatic arguments.
std::expected<void, LoweringError> Builder::repeat(const graph::Operation& operation,
                                                   const std::map<ValueId, std::uint32_t>& use_counts,
                                                   std::vector<MidOperation>& operations) {
  const auto& graph_repeat = std::get<graph::Repeat>(operation.kind);
  const OperationId r = operation.id;

  std::vector<MidValueId> inputs;
  for (ValueId input : operation.inputs) {
    const auto bound = value_map.find(input);
    if (bound == value_map.end()) return std::unexpected(LoweringError::UnknownValue{input});
    inputs.push_back(bound->second);
  }

  // A carried value the body overwrites gets storage of its own unless the
  // repeat is its only reader and it is not parameter data.
  for (std::size_t i = 0; i < graph_repeat.carried_inputs && i < inputs.size(); ++i) {
    const auto count = use_counts.find(operation.inputs[i]);
    const bool lone = count != use_counts.end() && count->second == 1;
    // A lone reader may overwrite the value in place, as nobody else looks at it afterwards.
    if (lone && !values.parameters.contains(inputs[i])) continue;
    MidValue copy = values.value(inputs[i]);
    copy.id = next_id(values);
    // A storage group of its own is what separates the copy from the original; the type and the
    // owners are taken over unchanged.
    copy.storage_group = copy.id;
    MidOperation op;
    op.source = r;
    op.inputs = {inputs[i]};
    op.results = {copy.id};
    op.kind = mid::MidOperationKind::Copy{mid::CoordinateMapping{}, false, mid::CopyPolicy::Automatic,
                                          mid::PackingPolicy::Automatic};
    // The repeat reads the copy from here on, and `value_map` still binds the original for the
    // other readers.
    inputs[i] = copy.id;
    values.values.push_back(std::move(copy));
    operations.push_back(std::move(op));
  }

  std::vector<std::vector<MidValueId>> sequences;
  for (graph::ValueSequenceId sequence : graph_repeat.iterated_inputs) {
    KORVEL_INVARIANT(sequence.value < graph_->sequences().size(), "a repeat iterates a sequence of the graph");
    const auto& graph_values = graph_->sequences()[sequence.value].values;
    // The sequence may be longer than the loop but not shorter, since the loop below reads one
    // element per iteration.
    KORVEL_INVARIANT(graph_values.size() >= graph_repeat.count && !graph_values.empty(),
                     "an iterated sequence holds a value per iteration");
    std::vector<MidValueId> bound_values;
    for (std::uint32_t t = 0; t < graph_repeat.count; ++t) {
      const auto bound = value_map.find(graph_values[t]);
      if (bound == value_map.end()) return std::unexpected(LoweringError::UnknownValue{graph_values[t]});
      bound_values.push_back(bound->second);
    }
    sequences.push_back(std::move(bound_values));
  }
  // Every iteration's element lives where the first one does.
  for (const auto& sequence : sequences) {
    // The body has a single argument per sequence, so its elements are put into one storage group,
    // that of the first element.
    const MidValueId group = values.value(sequence.front()).storage_group;
    for (MidValueId v : sequence) values.values[v.value].storage_group = group;
  }

  // Keeps the ids that define the carried storage. The yields are converted to the format of these
  // values and the results are derived from them.
  const std::vector<MidValueId> carried = inputs;  // after the copies, before any conversion
  std::vector<MidValueId> sources = inputs;
  // The first element speaks for its whole sequence when the body argument is made.
  for (const auto& sequence : sequences) sources.push_back(sequence.front());

  const graph::Region& body = graph_repeat.body;
  std::vector<MidValueId> arguments;
  for (std::size_t i = 0; i < body.arguments.size() && i < sources.size(); ++i) {
    const MidValueId source = sources[i];
    // The argument starts with its source's type and gets the body's own value id as origin, so
    // lookups by origin find the body argument and not the outer value.
    const MidValueId argument = values.derived_value(source, values.value(source).tensor_type);
    values.values[argument.value].origin = body.arguments[i];
    if (values.automatic.contains(source)) values.automatic.insert(argument);
    // Positions past the plain inputs are sequence arguments. Their count records that such a
    // parameter occupies memory once per iteration, which the compact layouts and the peak
    // estimate take into account.
    if (i >= inputs.size()) iteration_counts.insert_or_assign(argument, graph_repeat.count);
    value_map.insert_or_assign(body.arguments[i], argument);
    arguments.push_back(argument);
  }
  KORVEL_INVARIANT(arguments.size() == sources.size(), "every repeat argument has a body argument");

  // Recurses, so a repeat inside the body is handled the same way. The operations come back in a
  // list of their own, while values and plans go into the shared state.
  auto body_operations = region(body.operations, body.yields, body.value_shapes);
  if (!body_operations) return std::unexpected(std::move(body_operations.error()));

  // A carried automatic input takes the layout the body settled for its
  // argument, so the first iteration reads it as every later one does.
  for (std::size_t k = 0; k < graph_repeat.carried_inputs && k < inputs.size(); ++k) {
    values.retarget_automatic_input(inputs[k], values.value(arguments[k]).tensor_type.format.layout);
  }
  // Invariant inputs are converted in the surrounding operations, so the conversion is paid once
  // and not in each iteration.
  for (std::size_t k = graph_repeat.carried_inputs; k < inputs.size(); ++k) {
    inputs[k] = bind::detail::ensure_format(inputs[k], values.value(arguments[k]).tensor_type.format,
                                            plan::OperandMaterialization::Complete, r,
                                            mid::LocalSite::from("repeat.invariant").at(static_cast<std::uint32_t>(k)),
                                            *pricing_, values, operations);
  }
  std::vector<std::vector<MidValueId>> iterated;
  for (std::size_t j = 0; j < sequences.size(); ++j) {
    // Each element is brought to the one format the body reads, again ahead of the loop.
    const TensorFormat target = values.value(arguments[inputs.size() + j]).tensor_type.format;
    std::vector<MidValueId> converted;
    for (std::size_t t = 0; t < sequences[j].size(); ++t) {
      // The site names both the sequence and the iteration, so that the conversions of different
      // elements can be told apart.
      mid::LocalSite site = mid::LocalSite::from("repeat.sequence").at(static_cast<std::uint32_t>(j));
      converted.push_back(bind::detail::ensure_format(sequences[j][t], target, plan::OperandMaterialization::Complete,
                                                      r, std::move(site).at(static_cast<std::uint32_t>(t)),
                                                      *pricing_, values, operations));
    }
    iterated.push_back(std::move(converted));
  }

  KORVEL_INVARIANT(body.yields.size() <= inputs.size(), "a body yields at most one value per repeat input");
  std::vector<MidValueId> yields;
  for (std::size_t p = 0; p < body.yields.size(); ++p) {
    const auto bound = value_map.find(body.yields[p]);
    if (bound == value_map.end()) return std::unexpected(LoweringError::UnknownValue{body.yields[p]});
    // These conversions go to the end of the body, not behind the repeat: each iteration must
    // leave a value in the format in which the next one picks it up.
    yields.push_back(bind::detail::ensure_format(bound->second, values.value(carried[p]).tensor_type.format,
                                                 plan::OperandMaterialization::Complete, r,
                                                 mid::LocalSite::from("repeat.yield").at(static_cast<std::uint32_t>(p)),
                                                 *pricing_, values, *body_operations));
  }

  std::vector<MidValueId> body_parameters;
  for (MidValueId argument : arguments) {
    if (values.parameters.contains(argument)) body_parameters.push_back(argument);
  }
  // Measured after the yield conversions were added, so the body's peaks include them. The
  // iteration counts let an iterated parameter weigh in with all its elements.
  const auto peaks = estimate::mid::region_peak_memory_with_multiplicity(
      *config_, arguments, *body_operations, body_parameters, values.values, iteration_counts);
  // Sums for a single iteration, which are stored with the body and scaled for the repeat below.
  std::uint64_t body_cycles = 0;
  std::uint64_t body_exchange = 0;
  for (const MidOperation& op : *body_operations) {
    body_cycles = support::sat_add(body_cycles, op.estimated_cycles);
    body_exchange = support::sat_add(body_exchange, op.estimated_exchange_cycles);
  }

  std::vector<MidValueId> results;
  // A repeat with fewer results than carried values leaves the remaining ones without a result.
  for (std::size_t p = 0; p < operation.results.size() && p < carried.size(); ++p) {
    // A result continues the carried value's storage.
    const MidValueId result = values.derived_value(carried[p], values.value(carried[p]).tensor_type);
    values.values[result.value].origin = operation.results[p];
    // Operations after the repeat find its results through this binding, in the carried values'
    // format.
    value_map.insert_or_assign(operation.results[p], result);
    results.push_back(result);
  }

  MidOperation op;
  op.source = r;
  // Taken after the copies and conversions above, so the repeat depends on the prepared values.
  op.inputs = inputs;
  op.results = std::move(results);
  // A body of 500 cycles run 12 times is charged 6000. Copies and conversions ahead of the loop
  // are operations of their own and are not part of this figure.
  op.estimated_cycles = support::sat_mul(body_cycles, graph_repeat.count);
  op.estimated_exchange_cycles = support::sat_mul(body_exchange, graph_repeat.count);
  mid::MidRepeat mid_repeat;
  mid_repeat.count = graph_repeat.count;
  mid_repeat.carried_inputs = graph_repeat.carried_inputs;
  mid_repeat.invariant_inputs = graph_repeat.invariant_inputs;
  mid_repeat.iterated_inputs = std::move(iterated);
  mid_repeat.body = mid::MidRegion{std::move(arguments), std::move(*body_operations), std::move(yields), body_cycles,
                                   peaks};
  op.kind = std::move(mid_repeat);
  // Added last, behind the operations that prepare its inputs.
  operations.push_back(std::move(op));
  return {};
}

}  // namespace zaz_ozazoda::planner::build
