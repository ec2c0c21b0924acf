/*
 * Appends matrix products that are split over tiles. blocked_gemm checks a plan and then either
 * keeps the result in place and accumulates inner blocks one after another, or spreads the inner
 * axis over tiles and sums the partial results. distributed_product works from an explicit grid of
 * rows, columns and inner parts instead. Its operand layouts come from a helper that
 * distributed_right_operand also uses, so both agree on where the right operand lies. Grids or
 * plans that do not fit give no value, though operations may already have been appended by then.
 */
#include "zaz-ozazoda/planner/gemm.h"

#include <algorithm>
#include <limits>

#include "zaz-ozazoda/tensor/distribution.h"

namespace zaz_ozazoda::planner::gemm {

namespace {

using mid::MidValueId;
using tensor::AxisTiling;
using tensor::ElementOrder;
using tensor::TensorAxis;
using tensor::TensorTiling;
using tensor::TensorType;

constexpr std::uint32_t kMax16 = std::numeric_limits<std::uint16_t>::max();

// Multiplies tile counts and gives nothing once the product leaves 16 bits. Factors must
// themselves fit in 16 bits: the running product is at most 65535 before each step, and 65535 *
// 65535 still fits in 32 bits, so the check sees the true value.
std::optional<std::uint16_t> product16(std::initializer_list<std::uint32_t> factors) {
  std::uint32_t p = 1;
  for (std::uint32_t f : factors) {
    p *= f;
    if (p > kMax16) return std::nullopt;
  }
  return static_cast<std::uint16_t>(p);
}

// Rounds up without forming a + b - 1, which could overflow. ceil_div(100, 16) is 7; b must not be
// 0.
std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The first axis tiling naming axis `axis` of a tensor of `rank`.
const AxisTiling* first_naming(const TensorTiling& tiling, std::size_t rank, std::size_t axis) {
  // The returned pointer refers into the tiling's own list, so it is valid only while that list is
  // left unchanged.
  for (const auto& a : tiling.axes) {
    if (a.axis.resolve(rank) == axis) return &a;
  }
  return nullptr;
}

// The stride is the distance in tiles between neighbouring partitions of this axis. Callers choose
// strides so that the axes of a grid nest without overlapping.
AxisTiling tiling(std::uint16_t axis, std::uint16_t partitions, std::uint16_t stride, std::uint32_t block = 1,
                  tensor::Padding padding = tensor::Padding::Zero) {
  return AxisTiling{TensorAxis::from_start(axis), partitions, 1, block, block, 1, padding, stride};
}

mid::Product product(const plan::family::Gemm& gemm, const plan::dispatch::BlockedGemm& dispatch,
                     std::size_t left_inner, std::size_t right_inner, std::uint16_t o, kernel::GemmKernelMode mode) {
  mid::Product p;
  p.multiply = gemm.multiply;
  p.accumulate = gemm.accumulate;
  p.mode = mode;
  p.inner_block = dispatch.inner_block;
  p.output_columns = dispatch.output_column_block;
  // The output column is counted from the end, so it names the same axis when the partial results
  // gain a leading axis in parallel_reduction.
  p.axes = mid::ProductAxes{TensorAxis::from_start(static_cast<std::uint16_t>(left_inner)),
                            TensorAxis::from_start(static_cast<std::uint16_t>(right_inner)),
                            TensorAxis::from_end(static_cast<std::uint16_t>(1 + o)), std::nullopt, std::nullopt};
  return p;
}

// The tiling an operand block gets from the result's: the result axis it
// shares and the batch axes (aligned from the end) are kept, every other
// axis makes the operand replicated across its partitions.
std::optional<TensorTiling> project_grid(const TensorType& result, std::size_t shared, std::size_t operand_axis,
                                         std::size_t operand_rank) {
  const std::size_t rank = result.shape.rank();
  return tensor::resolved::project_tiling(result, [&](std::size_t l) -> std::optional<std::size_t> {
    if (l == shared) return operand_axis;
    // Batch axes line up from the end. For a result of rank 4 and an operand of rank 3, result
    // axis 1 maps to operand axis 0, while result axis 0 has no partner and leads to replication.
    // The inner axis is not part of the result, so the caller has to add its tiling.
    if (l + 2 < rank && operand_rank >= rank - l) return operand_rank - (rank - l);
    return std::nullopt;
  });
}

// The block type with its inner extent cut to `inner_block` and one
// unsplit, zero-padded tiling of that axis.
TensorType inner_block_type(TensorType block, std::size_t inner, std::uint32_t inner_block) {
  const std::size_t rank = block.shape.rank();
  block.shape.dims[inner] = inner_block;
  auto& axes = block.format.layout.tiling.axes;
  // The old entries go first so that the inner axis is named once. With one partition and a block
  // as long as the extent, every tile holding this block has its whole inner range.
  std::erase_if(axes, [&](const AxisTiling& a) { return a.axis.resolve(rank) == inner; });
  axes.push_back(AxisTiling{TensorAxis::from_start(static_cast<std::uint16_t>(inner)), 1, 1, inner_block, inner_block,
                            1, tensor::Padding::Zero, std::nullopt});
  return block;
}

// The ranks and the matrix axes of a product's operands and result; orientation
// `o` 1 swaps the roles of rows and columns.
struct GemmAxes {
  std::size_t l_rank, r_rank, o_rank;
  std::size_t left_inner, left_row, right_inner, right_column, result_row, result_column;

  // With `o` 0 the inner axis is the last of the left operand and the second to last of the right.
  // With `o` 1 the transposed product is formed: for [m, k] times [k, n], operand 1 becomes the
  // left side with inner axis 0 and row axis 1. All ranks must be at least 2 or the subtractions
  // wrap; blocked_gemm checks this.
  static GemmAxes of(const TensorType& left, const TensorType& right, const TensorType& result, std::uint16_t o) {
    const std::size_t l = left.shape.rank();
    const std::size_t r = right.shape.rank();
    const std::size_t n = result.shape.rank();
    return {l, r, n, l - 1 - o, l - 2 + o, r - 2 + o, r - 1 - o, n - 2 + o, n - 1 - o};
  }
};

// Leaves the result where it is and brings the operands to it. If they already lie as needed, one
// product covers the whole inner axis; otherwise the inner axis is walked block by block, and each
// step copies in only its own slices.
std::optional<MidValueId> output_stationary(fragments::FragmentBuilder& b, const plan::family::Gemm& gemm,
                                            const plan::dispatch::BlockedGemm& dispatch, std::uint16_t o,
                                            const TensorType& left_req, const TensorType& right_req,
                                            const TensorType& result) {
  // Value i is operand i in the builder, so the orientation directly picks which operand plays the
  // left side.
  const MidValueId left(o);
  const MidValueId right(1 - o);
  const auto [l_rank, r_rank, o_rank, left_inner, left_row, right_inner, right_column, result_row, result_column] =
      GemmAxes::of(left_req, right_req, result, o);

  auto left_tiling = project_grid(result, o_rank - 2 + o, left_row, l_rank);
  auto right_tiling = project_grid(result, o_rank - 1 - o, right_column, r_rank);
  if (!left_tiling || !right_tiling) return std::nullopt;
  // The projection knows only axes of the result, so the inner axis takes its tiling from the
  // plan's requirement.
  if (auto inner = tensor::resolved::axis_tiling(left_req, left_inner)) left_tiling->axes.push_back(*inner);
  if (auto inner = tensor::resolved::axis_tiling(right_req, right_inner)) right_tiling->axes.push_back(*inner);
  TensorType left_block = left_req;
  left_block.format.layout.tiling = std::move(*left_tiling);
  TensorType right_block = right_req;
  right_block.format.layout.tiling = std::move(*right_tiling);

  const TensorType left_type = b.type(left);
  const TensorType right_type = b.type(right);
  // Distribution and element order both have to match for both operands. A single mismatch sends
  // both through the block loop.
  if (tensor::resolved::same_distribution(left_block, left_type) &&
      tensor::resolved::same_distribution(right_block, right_type) &&
      left_block.format.layout.order == left_type.format.layout.order &&
      right_block.format.layout.order == right_type.format.layout.order) {
    return b
        .compute(mid::LocalSite::from("product"), {left, right}, result, std::nullopt,
                 product(gemm, dispatch, left_inner, right_inner, o, kernel::GemmKernelMode::Initialize))
        .front();
  }

  // A saved plan may carry an inner block of 0: it cannot be cut into blocks.
  const std::uint32_t ib = dispatch.inner_block;
  if (ib == 0) return std::nullopt;
  left_block = inner_block_type(std::move(left_block), left_inner, ib);
  right_block = inner_block_type(std::move(right_block), right_inner, ib);
  // Set on the template before the loop, so every right slice inherits it.
  if (gemm.multiply.kind() == tensor::Precision::Kind::F16) {
    right_block.format.layout.memory_class = tensor::MemoryClass::Ipu21Interleaved;
  }
  const std::uint32_t k_total = left_type.shape.dims[left_inner];
  const std::uint32_t blocks = ceil_div(k_total, ib);
  if (blocks == 0) return std::nullopt;

  std::optional<MidValueId> previous;
  // With an inner extent of 100 and blocks of 32 there are 4 steps at offsets 0, 32, 64 and 96,
  // with widths 32, 32, 32 and 4. The offset also numbers the sites, which keeps the copies and
  // products of different steps apart.
  for (std::uint32_t block = 0; block < blocks; ++block) {
    const std::uint32_t k = block * ib;
    const std::uint32_t width = std::min(k_total - k, ib);
    TensorType left_part = left_block;
    // Only the extent shrinks for a short last block; the tiling keeps the full block size with
    // zero padding.
    left_part.shape.dims[left_inner] = width;
    std::vector<std::uint32_t> left_offsets(l_rank, 0);
    left_offsets[left_inner] = k;
    const MidValueId l = b.materialize(mid::LocalSite::from("left").at(k), left, left_part, std::move(left_offsets));
    TensorType right_part = right_block;
    right_part.shape.dims[right_inner] = width;
    std::vector<std::uint32_t> right_offsets(r_rank, 0);
    right_offsets[right_inner] = k;
    const MidValueId r =
        b.materialize(mid::LocalSite::from("right").at(k), right, right_part, std::move(right_offsets));
    // The first product starts the result and the later ones add to it. Passing `previous` as the
    // alias makes each step take over the storage of the one before and read it as its last input,
    // so the steps must stay in this order.
    const auto mode = block == 0 ? kernel::GemmKernelMode::Initialize : kernel::GemmKernelMode::Accumulate;
    previous = b.compute(mid::LocalSite::from("product").at(k), {l, r}, result, previous,
                         product(gemm, dispatch, left_inner, right_inner, o, mode))
                   .front();
  }
  return previous;
}

// Splits the inner axis over tiles: each tile multiplies its own inner part, and a sum over an
// added leading axis joins the partial results. The left operand follows the plan's format, while
// the tilings of the right operand and the partials are derived so that matching parts meet on one
// tile.
std::optional<MidValueId> parallel_reduction(fragments::FragmentBuilder& b, const plan::OperatorPlan& plan,
                                             const plan::family::Gemm& gemm,
                                             const plan::dispatch::BlockedGemm& dispatch,
                                             const plan::distribution::ParallelReduction& grid, std::uint16_t o,
                                             const TensorType& left_req, const TensorType& right_req,
                                             const TensorType& result) {
  const MidValueId left_operand(o);
  const MidValueId right_operand(1 - o);
  const auto [l_rank, r_rank, o_rank, left_inner, left_row, right_inner, right_column, result_row, result_column] =
      GemmAxes::of(left_req, right_req, result, o);

  const MidValueId left = b.materialize("left", left_operand, left_req, {}, true);
  TensorType partial = plan.dispatch.gemm_partial_tensor(result);

  // The partial results follow the left operand's rows.
  const AxisTiling* left_rows = first_naming(left_req.format.layout.tiling, l_rank, left_row);
  if (!left_rows) return std::nullopt;
  auto& partial_axes = partial.format.layout.tiling.axes;
  const auto partial_rows = std::find_if(partial_axes.begin(), partial_axes.end(), [&](const AxisTiling& a) {
    return a.axis.resolve(o_rank) == result_row;
  });
  if (partial_rows == partial_axes.end()) return std::nullopt;
  *partial_rows = *left_rows;
  // The copied entry still names the left operand's row axis, whose number can differ when the
  // ranks do.
  partial_rows->axis = TensorAxis::from_start(static_cast<std::uint16_t>(result_row));

  const auto tiles = product16({grid.row_partitions, grid.column_partitions, grid.inner_partitions});
  if (!tiles) return std::nullopt;

  const AxisTiling* columns = first_naming(partial.format.layout.tiling, o_rank, result_column);
  const AxisTiling* inner = first_naming(left_req.format.layout.tiling, l_rank, left_inner);
  if (!columns || !inner) return std::nullopt;
  // Column partitions sit next to each other and inner partitions are a full set of columns apart.
  // With 4 columns, 2 inner parts and 3 rows the strides are 1 and 4 on 24 tiles, and each right
  // block is replicated for the 3 rows.
  AxisTiling right_columns = *columns;
  right_columns.tile_stride = 1;
  right_columns.axis = TensorAxis::from_start(static_cast<std::uint16_t>(right_column));
  AxisTiling right_inner_tiling = *inner;
  right_inner_tiling.tile_stride = grid.column_partitions;
  right_inner_tiling.axis = TensorAxis::from_start(static_cast<std::uint16_t>(right_inner));
  TensorType right_type = right_req;
  if (gemm.multiply.kind() == tensor::Precision::Kind::F16) {
    right_type.format.layout.memory_class = tensor::MemoryClass::Ipu21Interleaved;
  }
  right_type.format.layout.tiling = TensorTiling{*tiles, grid.row_partitions, {right_columns, right_inner_tiling}};
  // Local data is reused for the right operand only when the plan stages it directly.
  const bool reuse = plan.requirements.inputs[1 - o].local_staging == plan::LocalOperandStaging::Direct;
  const MidValueId right = b.materialize("right", right_operand, right_type, {}, reuse);

  // The partials carry one leading axis over the inner parts.
  TensorType partials = partial;
  // A result of [m, n] with 2 inner parts gives partials of [2, m, n].
  partials.shape.dims.insert(partials.shape.dims.begin(), grid.inner_partitions);
  std::vector<AxisTiling> axes;
  for (const auto& a : partial.format.layout.tiling.axes) {
    // Resolved against the rank without the leading axis and then shifted by one, so entries
    // counted from the start or the end land on the same axis as before.
    const auto index = a.axis.resolve(o_rank);
    if (!index) return std::nullopt;
    AxisTiling moved = a;
    moved.axis = TensorAxis::from_start(static_cast<std::uint16_t>(*index + 1));
    if (*index == result_row) {
      // Rows are the outermost level of the grid: with 4 columns and 2 inner parts, neighbouring
      // row partitions are 8 tiles apart.
      const auto stride = product16({grid.column_partitions, grid.inner_partitions});
      if (!stride) return std::nullopt;
      moved.tile_stride = *stride;
    } else {
      moved.tile_stride = 1;
    }
    axes.push_back(moved);
  }
  // One leading entry per inner part, with the same stride as the right operand's inner axis, so
  // each partial result is produced on the tiles that hold its inner part.
  axes.push_back(tiling(0, grid.inner_partitions, grid.column_partitions, 1, tensor::Padding::Reject));
  partials.format.layout.tiling = TensorTiling{*tiles, partial.format.layout.tiling.replicas, std::move(axes)};

  const MidValueId sums = b.compute(mid::LocalSite::from("partials"), {left, right}, partials, std::nullopt,
                                    product(gemm, dispatch, left_inner, right_inner, o,
                                            kernel::GemmKernelMode::Initialize))
                              .front();
  // Sums away axis 0, the leading axis added above, and so returns to the result's own shape.
  return b
      .emit(mid::LocalSite::from("reduce"), {sums}, {result},
            mid::Compute(mid::Compute::Sum{0, grid.reduction_staging}))
      .front();
}

}  // namespace

std::optional<MidValueId> blocked_gemm(fragments::FragmentBuilder& b, const plan::OperatorPlan& plan,
                                       const TensorType& result) {
  const auto* gemm = plan.family.get_if<plan::family::Gemm>();
  const auto* dispatch = plan.dispatch.get_if<plan::dispatch::BlockedGemm>();
  if (!gemm || !dispatch) return std::nullopt;
  // Saved plans reach the builder unchecked: a plan naming operands or
  // requirements the operation does not have gives no fragment.
  if (b.operand_count() < 2 || plan.requirements.inputs.size() < 2) return std::nullopt;
  // Swapped orientation exchanges the operands' roles; the requirements are indexed in operand
  // order, so they are picked with the same `o`.
  const std::uint16_t o = dispatch->orientation == plan::GemmOrientation::Swapped ? 1 : 0;
  // The shape comes from the actual operand and the format from the plan.
  const TensorType left_req{b.type(MidValueId(o)).shape, plan.requirements.inputs[o].format};
  const TensorType right_req{b.type(MidValueId(1 - o)).shape, plan.requirements.inputs[1 - o].format};
  if (left_req.shape.rank() < 2 || right_req.shape.rank() < 2 || result.shape.rank() < 2) return std::nullopt;
  if (const auto* grid = dispatch->distribution.get_if<plan::distribution::ParallelReduction>()) {
    return parallel_reduction(b, plan, *gemm, *dispatch, *grid, o, left_req, right_req, result);
  }
  return output_stationary(b, *gemm, *dispatch, o, left_req, right_req, result);
}

namespace {

// The shapes and storage of one distributed product: its left and right
// operands as the grid reads them, and its sizes.
struct DistributedOperands {
  TensorType left;
  TensorType right;
  // Inner extent of one grid part, rounded up to whole units.
  std::uint32_t inner_block = 0;
  std::uint32_t columns = 0;
  // Number of 16-wide column blocks in one column partition.
  std::uint32_t column_blocks = 0;
  std::uint16_t groups = 0;
  // Strides of the tile grid, which nests groups, columns, inner parts and rows from the inside
  // out. With 2 groups, 3 columns, 2 inner parts and 4 rows the strides are 1, 2, 6 and 12 on 48
  // tiles, so per_column is 6 and per_inner is 12.
  std::uint16_t per_column = 0;
  std::uint16_t per_inner = 0;
  std::uint16_t tiles = 0;
};

std::optional<DistributedOperands> distributed_operands(const TensorType& left_type, const TensorType& right_type,
                                                        const TensorType& output, const mid::ProductAxes& axes,
                                                        const plan::ProductGrid& grid, bool scaled) {
  if (left_type.shape.rank() != 3 || right_type.shape.rank() != 3 || output.shape.rank() != 3) return std::nullopt;
  if (output.format.precision != tensor::Precision::f16()) return std::nullopt;
  // The left operand must have its inner axis last and the output its columns last. Only the right
  // operand may come either way round, and `rc` below is then its column axis.
  if (axes.left_inner.resolve(3) != 2 || axes.output_column.resolve(3) != 2) return std::nullopt;
  const auto ri = axes.right_inner.resolve(3);
  if (!ri) return std::nullopt;
  const std::size_t rc = *ri == 2 ? 1 : 2;
  // Zero partitions would make the rounded divisions below divide by zero.
  if (grid.rows == 0 || grid.columns == 0 || grid.inner == 0) return std::nullopt;
  const std::uint32_t groups = output.shape.dims[0];
  if (groups > kMax16) return std::nullopt;
  const auto per_column = product16({groups, grid.columns});
  const auto per_inner = product16({groups, grid.columns, grid.inner});
  const auto tiles = product16({groups, grid.columns, grid.inner, grid.rows});
  if (!per_column || !per_inner || !tiles) return std::nullopt;
  const std::uint16_t p0 = static_cast<std::uint16_t>(groups);

  // The operands may be stored with different inner extents, so the shorter one counts, cut
  // further by the valid extent if one is given.
  std::uint32_t k = std::min(left_type.shape.dims[2], right_type.shape.dims[*ri]);
  if (axes.valid_inner) k = std::min(k, *axes.valid_inner);
  const std::uint32_t n = axes.valid_columns.value_or(output.shape.dims[2]);
  const std::uint32_t unit = scaled ? 32 : 16;
  // Rounds to whole units first and then shares them out. For 100 inner elements and 3 parts,
  // unscaled gives 7 units, 3 per part and a block of 48; scaled gives 4 units, 2 per part and a
  // block of 64. The 64-bit type lets the next check see a padded extent that no longer fits in 32
  // bits.
  const std::uint64_t ib = std::uint64_t{ceil_div(ceil_div(k, unit), grid.inner)} * unit;
  if (ib * grid.inner > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const auto inner_block = static_cast<std::uint32_t>(ib);

  DistributedOperands o;
  o.inner_block = inner_block;
  o.columns = n;
  o.column_blocks = ceil_div(ceil_div(n, 16), grid.columns);
  o.groups = p0;
  o.per_column = *per_column;
  o.per_inner = *per_inner;
  o.tiles = *tiles;

  o.left = left_type;
  // The left operand is widened to the full padded extent, 144 in the unscaled case above, while
  // the right one keeps the true extent of 100 and leaves the rest to its zero-padded tiling.
  o.left.shape.dims[2] = inner_block * grid.inner;
  o.left.format.layout.order = ElementOrder::amp(tensor::AmpOrder::Left);
  // Each operand is replicated along the grid axis it does not have: the left one over columns,
  // the right one over rows.
  o.left.format.layout.tiling =
      TensorTiling{*tiles, grid.columns,
                   {tiling(0, p0, 1), tiling(1, grid.rows, *per_inner), tiling(2, grid.inner, *per_column, inner_block)}};

  o.right = right_type;
  o.right.shape.dims[*ri] = k;
  o.right.shape.dims[rc] = n;
  // The element order depends on which way round the right operand is stored. The block-major
  // order takes a 16-bit block size, hence the extra range check in that branch.
  if (*ri == 2) {
    o.right.format.layout.order = ElementOrder::amp(tensor::AmpOrder::TransposedRight);
  } else {
    if (inner_block > kMax16) return std::nullopt;
    o.right.format.layout.order =
        ElementOrder::block_major(tensor::BlockMajorOrder::matrix(static_cast<std::uint16_t>(inner_block), 16));
  }
  o.right.format.layout.memory_class = tensor::MemoryClass::Ipu21Interleaved;
  o.right.format.layout.tiling =
      TensorTiling{*tiles, grid.rows,
                   {tiling(0, p0, 1), tiling(static_cast<std::uint16_t>(*ri), grid.inner, *per_column, inner_block),
                    tiling(static_cast<std::uint16_t>(rc), grid.columns, p0, 16)}};
  return o;
}

}  // namespace

// Gives the type that distributed_product copies its right operand to, still in the operand's own
// precision. A value already of this type passes through that copy step unchanged when the other
// arguments are the same.
std::optional<TensorType> distributed_right_operand(const TensorType& left, const TensorType& right,
                                                    const TensorType& output, const mid::ProductAxes& axes,
                                                    const plan::ProductGrid& grid, bool scaled) {
  const auto o = distributed_operands(left, right, output, axes, grid, scaled);
  if (!o) return std::nullopt;
  return o->right;
}

std::optional<MidValueId> distributed_product(fragments::FragmentBuilder& b, const mid::LocalSite& site,
                                              MidValueId left, MidValueId right, const TensorType& output,
                                              const mid::ProductAxes& axes, const plan::ProductGrid& grid,
                                              bool scaled, std::int8_t scale) {
  const auto operands = distributed_operands(b.type(left), b.type(right), output, axes, grid, scaled);
  if (!operands) return std::nullopt;
  const TensorType& left_block = operands->left;
  const TensorType& right_block = operands->right;
  const std::uint16_t p0 = operands->groups;
  const std::uint16_t per_column = operands->per_column;
  const std::uint16_t per_inner = operands->per_inner;
  const std::uint16_t tiles = operands->tiles;
  const std::uint32_t inner_block = operands->inner_block;
  const std::uint32_t n = operands->columns;
  const std::uint32_t column_blocks = operands->column_blocks;

  // Copies come before casts, so the conversion runs on blocks already laid out for the product. A
  // cast to a precision the value already has adds nothing.
  MidValueId l = b.materialize(site.child("left.copy"), left, left_block);
  MidValueId r = b.materialize(site.child("right.copy"), right, right_block);
  const tensor::Precision precision = scaled ? tensor::Precision::f8f143(scale) : tensor::Precision::f16();
  l = b.cast(site.child("left.cast"), l, precision);
  r = b.cast(site.child("right.cast"), r, precision);

  TensorType partial = output;
  partial.shape.dims[2] = n;
  partial.format.layout.order = ElementOrder::amp(tensor::AmpOrder::Left);
  // Uses the same strides as the operand tilings, so every partial block is written on the tile
  // where its operand blocks meet.
  std::vector<AxisTiling> partial_axes{tiling(0, p0, 1), tiling(1, grid.rows, per_inner),
                                       tiling(2, grid.columns, p0, 16)};
  // Only a split inner axis needs a leading axis to keep the partial results apart. The existing
  // axes move up by one before the new axis 0 is added.
  if (grid.inner >= 2) {
    partial.shape.dims.insert(partial.shape.dims.begin(), grid.inner);
    for (auto& a : partial_axes) {
      const auto index = a.axis.resolve(3);
      if (!index) return std::nullopt;
      a.axis = TensorAxis::from_start(static_cast<std::uint16_t>(*index + 1));
    }
    partial_axes.push_back(tiling(0, grid.inner, per_column));
  }
  partial.format.layout.tiling = TensorTiling{tiles, 1, std::move(partial_axes)};

  mid::Product p;
  p.axes = axes;
  p.inner_block = inner_block;
  // Column width of one partition in elements: 100 columns over 3 partitions are 7 blocks, 3 per
  // partition, so 48.
  p.output_columns = column_blocks * 16;
  p.multiply = precision;
  p.accumulate = scaled ? kernel::AccumulationPrecision::F16 : kernel::AccumulationPrecision::F32;
  p.mode = kernel::GemmKernelMode::Initialize;
  const MidValueId partials = b.compute(site.child("partials"), {l, r}, partial, std::nullopt, p).front();
  // With one inner part the product is already the full sum, so only the output layout may still
  // need a copy.
  if (grid.inner < 2) return b.materialize(site.child("output"), partials, output);
  // The sum is formed with the product's own column count but in the output's format; the last
  // materialize then brings it to the output type.
  TensorType summed = output;
  summed.shape.dims[2] = n;
  const MidValueId sum =
      b.emit(site.child("reduce"), {partials}, {summed}, mid::Compute(mid::Compute::Sum{0, mid::ReductionStaging::complete()}))
          .front();
  return b.materialize(site.child("output"), sum, output);
}

}  // namespace zaz_ozazoda::planner::gemm
