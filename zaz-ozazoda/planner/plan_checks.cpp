// Implements zaz-ozazoda/planner/plan.h.
// The checks that tie an abstract plan to the concrete tensors of one graph
// operation, and the type of a parallel-reduction GEMM's partial products.
#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "zaz-ozazoda/planner/plan.h"

namespace zaz_ozazoda::planner::plan {

namespace {

using tensor::AmpOrder;
using tensor::BlockMajorOrder;
using tensor::ElementOrder;
using tensor::Layout;
using tensor::ResolvedAxis;
using tensor::ResolvedLayout;
using tensor::TensorType;

// The multiplication is done in 32 bits, where even 65535 x 65535 fits, and then clamped. 300 x
// 300 gives 90000 and returns 65535; in 16 bits, 256 x 256 would wrap to 0 and look like a tiny
// partition count.
std::uint16_t saturating_product(std::uint16_t a, std::uint16_t b) {
  const std::uint32_t p = std::uint32_t{a} * b;
  return p > 0xffff ? std::uint16_t{0xffff} : static_cast<std::uint16_t>(p);
}

std::uint16_t tile_count(const TensorType& t) { return t.format.layout.tiling.tile_count; }

// True as soon as one extent on one axis has no logical elements. The test compares the start with
// the logical end, not with the stored size that `smallest_extent` uses.
bool holds_empty_extent(const ResolvedLayout& r) {
  for (const auto& axis : r.axes) {
    for (const auto& e : axis.extents) {
      if (e.start == e.logical_end) return true;
    }
  }
  return false;
}

std::uint32_t smallest_extent(const ResolvedAxis& axis) {
  // An axis without extents reports 0 rather than the maximum the search starts from, so a "large
  // enough" test on it fails instead of passing.
  if (axis.extents.empty()) return 0;
  std::uint32_t least = std::numeric_limits<std::uint32_t>::max();
  for (const auto& e : axis.extents) least = std::min(least, e.stored_extent());
  return least;
}

bool is_amp(const ElementOrder& order, AmpOrder amp) { return order.amp_order() == amp; }

// False for an order that is not block major at all, since `block_major_order` then yields nothing
// to compare.
bool is_block_major(const ElementOrder& order, BlockMajorOrder::Kind kind) {
  const auto b = order.block_major_order();
  return b && b->kind == kind;
}

// A multiple of 0 is only 0.
bool multiple_of(std::uint64_t value, std::uint64_t m) { return m == 0 ? value == 0 : value % m == 0; }

// The resolved layouts of a plan's typed operands and result, each worked out
// once when first asked for: `supports` and the checks it runs ask for the
// same ones several times, and resolving is most of checking a plan.
class Resolutions {
 public:
  using Resolved = std::expected<ResolvedLayout, tensor::LayoutError>;

  // Only a span and a reference are kept, so the operands and the result must outlive this object.
  // `inputs_` gets its full size here and never grows, which keeps the references returned by
  // `input` valid across later calls.
  Resolutions(std::span<const TensorType> operands, const TensorType& result)
      : operands_(operands), result_(result), inputs_(operands.size()) {}

  // A failed resolution is remembered like a successful one, so callers must test the returned
  // value before reading the layout. The index is not checked and must be below the operand count.
  const Resolved& input(std::size_t i) {
    if (!inputs_[i]) inputs_[i].emplace(operands_[i].format.layout.resolve(operands_[i].shape));
    return *inputs_[i];
  }
  const Resolved& result() {
    if (!output_) output_.emplace(result_.format.layout.resolve(result_.shape));
    return *output_;
  }

 private:
  std::span<const TensorType> operands_;
  const TensorType& result_;
  // The outer optional means "not asked for yet"; the expected inside it tells whether resolving
  // worked.
  std::vector<std::optional<Resolved>> inputs_;
  std::optional<Resolved> output_;
};

// The first axis tiling of `tiling` that names axis `index` of a tensor of `rank`.
template <class Axes>
auto first_naming(Axes& axes, std::size_t rank, std::size_t index) -> decltype(&axes.front()) {
  // The stored axis is resolved against the rank before comparing, because an axis may be counted
  // from the end. The pointer refers into `axes` itself: const for a const list, writable for a
  // mutable one, which `gemm_partial_tensor` uses to edit a layout in place.
  for (auto& a : axes) {
    if (a.axis.resolve(rank) == index) return &a;
  }
  return nullptr;
}

// The scale's bits count only when both scales are of kind `ValueBits`; for other kinds, equal
// kinds are enough.
bool same_attention_options(const graph::AttentionOptions& a, const graph::AttentionOptions& b) {
  return a.causal == b.causal && a.scale.kind() == b.scale.kind() &&
         (a.scale.kind() != graph::AttentionScale::Kind::ValueBits || a.scale.bits() == b.scale.bits());
}

// The tag's value is ignored; only its type selects the kernel to look for. A dispatch that is not
// pointwise gives false.
bool pointwise_kernel_is(const OperatorDispatch& d, auto tag) {
  const auto* p = d.get_if<dispatch::Pointwise>();
  return p && p->kernel.is<decltype(tag)>();
}

std::expected<void, PlanRejection> equal_tile_counts(std::span<const TensorType> operands, const TensorType& result) {
  for (const auto& o : operands) {
    if (tile_count(o) != tile_count(result)) return std::unexpected(PlanRejection::TileCount);
  }
  return {};
}

// Past the operand count, every broken rule is reported as `Geometry`, including wrong element
// orders and unequal tile counts.
std::expected<void, PlanRejection> validate_attention(const family::FlashAttention& f, const dispatch::Attention& a,
                                                      std::span<const TensorType> operands, const TensorType& result) {
  if (operands.size() != 3) return std::unexpected(PlanRejection::InputCount);
  const auto& query = operands[0];
  const auto& key = operands[1];
  const auto& value = operands[2];
  // `key_block_rows` must be a positive multiple of 64, and the zero test is needed because 0 % 64
  // is 0. 64 always passes, 128 only with `materialized`, 96 never. Tile counts are tied in pairs,
  // query with result and key with value, so the two pairs may differ.
  const bool ok = !f.options.causal && f.accumulate == kernel::AccumulationPrecision::F32 && a.key_block_rows != 0 &&
                  a.key_block_rows % 64 == 0 && (a.key_block_rows == 64 || a.materialized) &&
                  a.padded_query_dimension != 0 && a.padded_value_dimension != 0 &&
                  is_amp(query.format.layout.order, AmpOrder::Left) &&
                  is_amp(key.format.layout.order, AmpOrder::TransposedRight) &&
                  is_block_major(value.format.layout.order, BlockMajorOrder::Kind::Matrix) &&
                  result.format.layout.order.kind() == ElementOrder::Kind::RowMajor &&
                  tile_count(query) == tile_count(result) && tile_count(key) == tile_count(value);
  if (!ok) return std::unexpected(PlanRejection::Geometry);
  return {};
}

// The checks run from dispatch and element orders to partition counts, and only then to resolved
// extents. Their order decides which rejection a plan with several faults gets, and the later
// steps rely on the ranks and block sizes tested earlier.
std::expected<void, PlanRejection> validate_gemm(const family::Gemm& g, const OperatorDispatch& d,
                                                 std::span<const TensorType> operands, const TensorType& result,
                                                 Resolutions& resolutions) {
  const auto* blocked = d.get_if<dispatch::BlockedGemm>();
  if (!blocked) return std::unexpected(PlanRejection::DispatchMismatch);
  if (operands.size() != 2) return std::unexpected(PlanRejection::InputCount);
  const auto* parallel = blocked->distribution.get_if<distribution::ParallelReduction>();
  // A parallel reduction skips this test because its result tile count is checked below against
  // the partition grid instead.
  if (!parallel && tile_count(operands[0]) != tile_count(result)) return std::unexpected(PlanRejection::TileCount);

  const bool swapped = blocked->orientation == GemmOrientation::Swapped;
  // `o` is both the index of the operand in AMP order and an axis shift. `operands[o]` is the AMP
  // operand, `operands[1 - o]` the block-major one, and `rank - 1 - o` the column axis.
  const std::size_t o = swapped ? 1 : 0;
  const auto& first = operands[0].format.layout.order;
  const auto& second = operands[1].format.layout.order;
  const bool operands_ordered =
      swapped ? is_block_major(first, BlockMajorOrder::Kind::TransposedMatrix) && is_amp(second, AmpOrder::TransposedLeft)
              : is_amp(first, AmpOrder::Left) && is_block_major(second, BlockMajorOrder::Kind::Matrix);
  if (!operands_ordered) return std::unexpected(PlanRejection::OperandOrder);

  // An F32 product must leave its result in an AMP output order; other precisions use the AMP left
  // order. Swapping the orientation selects the transposed form of either.
  const bool f32 = g.multiply.kind() == tensor::Precision::Kind::F32;
  const AmpOrder expected = swapped ? (f32 ? AmpOrder::TransposedOutput : AmpOrder::TransposedLeft)
                                    : (f32 ? AmpOrder::Output : AmpOrder::Left);
  const auto& result_order = result.format.layout.order;
  // An F16 product may instead leave a block-major result with a GEMM output group. Its kind is
  // the opposite of the block-major operand's: `TransposedMatrix` for Normal, `Matrix` for
  // Swapped.
  const bool packed = g.multiply.kind() == tensor::Precision::Kind::F16 && result_order.gemm_output_group() &&
                      is_block_major(result_order, swapped ? BlockMajorOrder::Kind::Matrix
                                                           : BlockMajorOrder::Kind::TransposedMatrix);
  if (!(is_amp(result_order, expected) || packed) || g.options.transpose_left || g.options.transpose_right) {
    return std::unexpected(PlanRejection::OperandOrder);
  }

  const std::size_t result_rank = result.shape.rank();
  // The ranks must be at least 2 before the axis arithmetic below: the subtractions are unsigned,
  // so `result_rank - 2` on a rank of 1 would wrap to a huge index.
  if (blocked->inner_block == 0 || blocked->output_column_block == 0 || operands[0].shape.rank() < 2 ||
      result_rank < 2 || operands[1].shape.rank() < 2) {
    return std::unexpected(PlanRejection::Geometry);
  }

  if (parallel) {
    const auto& p = *parallel;
    // The result grid refines the product grid: 4 row partitions with 2 result row partitions
    // split the result's rows into 8.
    const std::uint16_t rows = saturating_product(p.row_partitions, p.result_row_partitions);
    const std::uint16_t columns = saturating_product(p.column_partitions, p.result_column_partitions);
    const auto& axes = result.format.layout.tiling.axes;
    // Rows and columns trade places with the orientation. For rank 3, Normal takes axis 1 as rows
    // and axis 2 as columns; Swapped takes axis 2 as rows and axis 1 as columns.
    const auto* row_tiling = first_naming(axes, result_rank, result_rank - (2 - o));
    const auto* column_tiling = first_naming(axes, result_rank, result_rank - (1 + o));
    // With 4 x 2 row and column partitions, 2 inner partitions and a 2 x 1 result split, the
    // result needs 8 x 2 = 16 tiles, and its tiling must name 8 row and 2 column partitions. The
    // split 2 x 1 may not exceed the inner count, so the result never spans more tiles than the 4
    // x 2 x 2 partial products.
    const bool ok = p.row_partitions != 0 && p.column_partitions != 0 && p.result_row_partitions != 0 &&
                    p.result_column_partitions != 0 && p.inner_partitions >= 2 &&
                    saturating_product(p.result_row_partitions, p.result_column_partitions) <= p.inner_partitions &&
                    tile_count(result) == saturating_product(rows, columns) && row_tiling &&
                    row_tiling->partitions == rows && column_tiling && column_tiling->partitions == columns;
    if (!ok) return std::unexpected(PlanRejection::Geometry);
  }

  const auto& amp = resolutions.input(o);
  if (!amp) return std::unexpected(PlanRejection::Geometry);
  const auto& out = resolutions.result();
  // A linear result is refused here, and a linear block-major operand just below, because the
  // remaining checks read extents axis by axis.
  if (!out || out->is_linear()) return std::unexpected(PlanRejection::Geometry);
  const auto& block = resolutions.input(1 - o);
  if (!block || block->is_linear()) return std::unexpected(PlanRejection::Geometry);

  const auto& second_axes = operands[1].format.layout.tiling.axes;
  const bool split_rows = std::any_of(second_axes.begin(), second_axes.end(), [](const tensor::AxisTiling& a) {
    return a.axis == tensor::TensorAxis::from_end(2) && a.partitions > 1;
  });
  // Empty extents in the operands are tolerated unless an operand is replicated or the second
  // operand's rows are split. The result was already tested in `validate_resolved`, so this adds
  // the two operands.
  if (operands[0].format.layout.tiling.replicas > 1 || operands[1].format.layout.tiling.replicas > 1 || split_rows) {
    if (holds_empty_extent(*amp) || holds_empty_extent(*out) || holds_empty_extent(*block)) {
      return std::unexpected(PlanRejection::Geometry);
    }
  }

  // The column axis of each tensor: the last axis for Normal, the second-to-last for Swapped.
  auto column_axis = [&](const ResolvedLayout& r) -> const ResolvedAxis* {
    const std::size_t rank = r.shape.rank();
    // Requiring one resolved axis per dimension keeps the index below in range; a null return
    // becomes a `Geometry` rejection.
    if (rank < 2 || r.axes.size() != rank) return nullptr;
    return &r.axes[rank - 1 - o];
  };
  const auto* amp_columns = column_axis(*amp);
  const auto* out_columns = column_axis(*out);
  const auto* block_columns = column_axis(*block);
  if (!amp_columns || !out_columns || !block_columns) return std::unexpected(PlanRejection::Geometry);

  // `q` is the step the output columns must follow: 16 for a parallel reduction, otherwise the
  // whole output column block.
  const std::uint32_t q = parallel ? 16 : blocked->output_column_block;
  const std::uint32_t amp_padded = amp->padded_shape.dims[amp->shape.rank() - 1 - o];
  const std::uint32_t out_padded = out->padded_shape.dims[result_rank - 1 - o];
  // A parallel reduction needs only its largest block extent to reach the column block; otherwise
  // the smallest must. Extents of 64 and 32 with a block of 64 pass the first test and fail the
  // second.
  const std::uint32_t block_extent = parallel ? block_columns->maximum_extent() : smallest_extent(*block_columns);
  const std::uint32_t out_largest = out_columns->maximum_extent();
  // For a column block of 64, a largest output extent of 48 suits a parallel reduction, being a
  // multiple of 16 and no more than 64, but fails otherwise because it is not a multiple of 64.
  const bool ok = multiple_of(amp_padded, blocked->inner_block) && multiple_of(out_padded, q) &&
                  block_extent >= blocked->output_column_block &&
                  (!parallel || out_largest <= blocked->output_column_block) && multiple_of(out_largest, q);
  if (!ok) return std::unexpected(PlanRejection::Geometry);
  return {};
}

}  // namespace

std::pair<std::vector<TensorType>, TensorType> OperatorPlan::tensor_types(std::span<const TensorType> operands,
                                                                          const TensorType& result) const {
  // Stopping at the shorter list keeps both indexings in range. `supports` compares the counts
  // first, so no operand is dropped there.
  const std::size_t n = std::min(operands.size(), requirements.inputs.size());
  std::vector<TensorType> typed;
  typed.reserve(n);
  for (std::size_t i = 0; i < n; ++i) typed.push_back(TensorType{operands[i].shape, requirements.inputs[i].format});
  return {std::move(typed), TensorType{result.shape, requirements.output.format}};
}

namespace {

// Shared by `validate` and `supports`, so that `supports` can hand over resolutions it has already
// worked out. Rules common to the families come first, then those of the plan's own family.
std::expected<void, PlanRejection> validate_resolved(const OperatorPlan& plan, std::span<const TensorType> operands,
                                                     const TensorType& result, Resolutions& resolutions) {
  const auto& dispatch = plan.dispatch;
  if (operands.size() != plan.requirements.inputs.size()) return std::unexpected(PlanRejection::InputCount);
  // Pointwise plans skip this test, so an empty result extent does not refuse them.
  if (!dispatch.is<dispatch::Pointwise>()) {
    const auto& resolved = resolutions.result();
    if (!resolved || holds_empty_extent(*resolved)) return std::unexpected(PlanRejection::OutputLayout);
  }
  // The last branch takes whatever family is not named above it, today only `Gemm`. A new family
  // needs its own branch, or it reaches `validate_gemm` with the wrong type and does not compile.
  return std::visit(
      [&](const auto& f) -> std::expected<void, PlanRejection> {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, family::Gelu> || std::is_same_v<F, family::Add> ||
                      std::is_same_v<F, family::LayerNorm>) {
          bool implemented = false;
          if constexpr (std::is_same_v<F, family::Gelu>) {
            implemented = pointwise_kernel_is(dispatch, kernel::TileKernelSpec::Gelu{});
          } else if constexpr (std::is_same_v<F, family::Add>) {
            implemented = pointwise_kernel_is(dispatch, kernel::TileKernelSpec::Add{});
          } else {
            // Layer normalization has two valid dispatches: its own, or the pointwise kernel of
            // the same name.
            implemented = dispatch.is<dispatch::LayerNorm>() ||
                          pointwise_kernel_is(dispatch, kernel::TileKernelSpec::LayerNorm{});
          }
          if (!implemented) return std::unexpected(PlanRejection::DispatchMismatch);
          return equal_tile_counts(operands, result);
        } else if constexpr (std::is_same_v<F, family::View> || std::is_same_v<F, family::Slice>) {
          if (!dispatch.is<dispatch::View>()) return std::unexpected(PlanRejection::DispatchMismatch);
          if (operands.size() != 1) return std::unexpected(PlanRejection::InputCount);
          std::optional<tensor::TensorShape> shape;
          if constexpr (std::is_same_v<F, family::View>) shape = f.view.output_shape(operands[0].shape);
          else shape = f.slice.output_shape(operands[0].shape);
          // The shape stays unset when the view or slice cannot apply to the operand. Precisions
          // must match because no kernel runs that could convert the elements.
          if (!shape || *shape != result.shape || operands[0].format.precision != result.format.precision) {
            return std::unexpected(PlanRejection::Geometry);
          }
          return {};
        } else if constexpr (std::is_same_v<F, family::FlashAttention>) {
          if (const auto* p = dispatch.get_if<dispatch::Pointwise>()) {
            const auto* k = p->kernel.get_if<kernel::TileKernelSpec::FlashAttention>();
            // The kernel carries its own copy of the options and accumulation precision, and both
            // must agree with the family, or the plan would describe one computation and run
            // another.
            if (!k || !same_attention_options(k->options, f.options) || k->accumulate != f.accumulate) {
              return std::unexpected(PlanRejection::DispatchMismatch);
            }
            return equal_tile_counts(operands, result);
          }
          const auto* a = dispatch.get_if<dispatch::Attention>();
          if (!a) return std::unexpected(PlanRejection::DispatchMismatch);
          return validate_attention(f, *a, operands, result);
        } else {
          return validate_gemm(f, dispatch, operands, result, resolutions);
        }
      },
      plan.family.value);
}

}  // namespace

// Takes the types exactly as given, without putting the plan's formats in, and starts with nothing
// resolved.
std::expected<void, PlanRejection> OperatorPlan::validate(std::span<const TensorType> operands,
                                                          const TensorType& result) const {
  Resolutions resolutions(operands, result);
  return validate_resolved(*this, operands, result, resolutions);
}

bool OperatorPlan::supports(std::span<const TensorType> operands, const TensorType& result) const {
  const auto& inputs = requirements.inputs;
  const auto& output = requirements.output;
  // This must come first: the loops below index `operands` and `inputs` together, and
  // `tensor_types` would silently shorten the longer list.
  if (operands.size() != inputs.size()) return false;
  // The typed tensors are the operands and result in the plan's formats, so
  // their resolutions are the ones the checks below ask for again.
  const auto [typed, typed_result] = tensor_types(operands, result);
  Resolutions resolutions(typed, typed_result);
  // Every layout must resolve, whatever the dispatch. This is stricter than `validate`, which does
  // not resolve the layouts of pointwise plans.
  if (!resolutions.result()) return false;
  for (std::size_t i = 0; i < operands.size(); ++i) {
    if (!resolutions.input(i)) return false;
  }
  // One usable operand in the list is enough. It needs the result's shape and the same required
  // format as the output; the formats the caller passed play no part. For two operands and the
  // list {0, 5}, index 5 is skipped and operand 0 decides. An empty list refuses the plan.
  if (const auto* alias = requirements.output_aliasing.get_if<aliasing::MayAliasInputs>()) {
    const bool some = std::any_of(alias->operands.begin(), alias->operands.end(), [&](std::uint16_t i) {
      return i < operands.size() && operands[i].shape == result.shape && inputs[i].format == output.format;
    });
    if (!some) return false;
  }
  return validate_resolved(*this, typed, typed_result, resolutions).has_value();
}

// The partial product covers only the row x column grid, without the further result split. With 4
// x 2 partitions and 2 result row partitions, the partial lies on 8 tiles while the result lies on
// 16.
TensorType OperatorDispatch::gemm_partial_tensor(const TensorType& result) const {
  const auto* blocked = get_if<dispatch::BlockedGemm>();
  const auto* parallel = blocked ? blocked->distribution.get_if<distribution::ParallelReduction>() : nullptr;
  if (!parallel) return result;

  const bool swapped = blocked->orientation == GemmOrientation::Swapped;
  const auto& order = result.format.layout.order;
  // The block size is clamped before narrowing to 16 bits; a plain cast would turn 65536 into 0.
  const std::uint16_t block =
      static_cast<std::uint16_t>(std::min<std::uint32_t>(blocked->output_column_block, 0xffff));
  const std::uint16_t tiles = saturating_product(parallel->row_partitions, parallel->column_partitions);
  const std::uint16_t rows = parallel->row_partitions;
  const std::uint16_t columns = parallel->column_partitions;
  // The partials are declared in the order the product kernel stores them,
  // whatever order the result asks for: a packed result's own order, else
  // the AMP output order for an F32 product and the AMP left order for the
  // others (transposed when swapped).
  const bool f32 = result.format.precision.kind() == tensor::Precision::Kind::F32;
  Layout layout = swapped ? (f32 ? Layout::amp_transposed_output_grid(block, tiles, rows, columns, false)
                                 : Layout::amp_transposed_left_result_grid(block, tiles, rows, columns, false))
                          : (f32 ? Layout::amp_output_grid(block, tiles, rows, columns, false)
                                 : Layout::amp_left_result_grid(block, tiles, rows, columns, false));
  // Only the element order is replaced; the tiling built for the partial grid stays.
  if (order.kind() == ElementOrder::Kind::BlockMajor && order.gemm_output_group()) layout.order = order;

  const std::size_t rank = result.shape.rank();
  // The guard keeps the unsigned subtraction from wrapping for ranks too small to have a column
  // axis. The layout then stays as built above.
  if (rank >= 1 + (swapped ? 1u : 0u)) {
    const std::size_t column = rank - 1 - (swapped ? 1 : 0);
    const auto* source = first_naming(result.format.layout.tiling.axes, rank, column);
    auto* target = first_naming(layout.tiling.axes, rank, column);
    if (source && target) {
      // The partial's columns take the result's block size and, at first, pad to that block alone.
      target->block_size = source->block_size;
      target->padding_multiple = source->block_size;
      // The result's own padding is copied only when both split the columns equally. With 2 column
      // partitions and 2 result column partitions the result has 4, so the partial keeps the block
      // padding.
      if (columns == source->partitions) {
        target->padding_multiple = source->padding_multiple;
        target->shard_padding_multiple = source->shard_padding_multiple;
      }
    }
  }
  // `target` points into `layout`, so the layout may be moved only here, after the last write
  // through it.
  return TensorType{result.shape, tensor::TensorFormat{result.format.precision, std::move(layout)}};
}

}  // namespace zaz_ozazoda::planner::plan
