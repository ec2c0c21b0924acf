// Blocked matrix products lowered into GEMM kernel runs of at most one inner
// block and one output column group each.
#include "zaz-ozazoda/low/expand/gemm.h"

#include <algorithm>

#include "support/arith.h"
#include "support/error.h"

namespace zaz_ozazoda::low::expand {

namespace {

ExpansionError invalid_plan() { return ExpansionError{ExpansionError::InvalidOperatorPlan{}}; }

// Turns an axis description into an index for the given rank, or reports it as a layout error.
Expanded<std::size_t> resolve(const tensor::TensorAxis& axis, std::size_t rank) {
  if (const auto index = axis.resolve(rank)) return *index;
  return std::unexpected(ExpansionError::layout(tensor::LayoutError::AxisOutOfRange{axis, rank}));
}

// The matrix axis beside `axis`: the one before it when it is the last.
std::size_t partner(std::size_t axis, std::size_t rank) {
  // Below rank 2 there is no neighbour, and axis 0 of rank 1 would wrap around in the subtraction.
  KORVEL_INVARIANT(rank >= 2, "a matrix operand has rank {}", rank);
  return axis + 1 == rank ? axis - 1 : axis + 1;
}

// Length of a range, zero when the end lies before the start, where the unsigned difference would
// wrap.
std::uint64_t floored(std::uint64_t end, std::uint64_t start) { return end > start ? end - start : 0; }

// The part of `axis` of `view` below the bound `valid`, counted from its start.
std::uint64_t valid_length(const ShardView& view, std::size_t axis, std::optional<std::uint32_t> valid) {
  const tensor::ShardExtent& e = view.extents.at(axis);
  // The bound is a coordinate on the axis, not a length. For a view from 8 to logical end 16, a
  // bound of 12 leaves 4 elements and a bound of 6 leaves none.
  const std::uint32_t end = valid ? std::min(*valid, e.logical_end) : e.logical_end;
  return floored(end, e.start);
}

// Pairs the useful operations with those done on stored elements, padding included, at two per
// inner element. For an output of 4 by 8 stored and 3 by 6 logical, len 16 and 10 valid inner
// elements, the first count is 2 * 3 * 6 * 10 = 360 and the second 2 * 32 * 16 = 1024. Products
// saturate instead of wrapping.
kernel::ArithmeticWork arithmetic_work(const gemm::GemmWork& work, const mid::ProductAxes& axes, std::size_t a_l,
                                       std::size_t a_r, std::size_t c_b, std::size_t a_o, std::uint32_t len) {
  const auto& [operands, output] = work;
  std::uint64_t rows = 1;
  std::uint64_t stored = 1;
  for (std::size_t i = 0; i < output.extents.size(); ++i) {
    const tensor::ShardExtent& e = output.extents[i];
    // Batch axes multiply into the rows too, so a run that covers several matrices is counted in
    // full.
    if (i != a_o) rows = support::sat_mul(rows, floored(e.logical_end, e.start));
    stored = support::sat_mul(stored, floored(e.physical_end, e.start));
  }
  const std::uint64_t columns =
      std::min(valid_length(output, a_o, axes.valid_columns), valid_length(operands.second, c_b, axes.valid_columns));
  const std::uint64_t inner =
      std::min(valid_length(operands.first, a_l, axes.valid_inner), valid_length(operands.second, a_r, axes.valid_inner));
  return {support::sat_mul(support::sat_mul(support::sat_mul(2, rows), columns), inner),
          support::sat_mul(support::sat_mul(stored, 2), len)};
}

// Whether the output shard stores its batch matrices one after another in
// the rows a kernel run writes, so that one run covers them all and the left
// operand, whose AMP left order keeps every column group across all matrices,
// need not be cut per matrix (which would fragment it). The AMP left and
// output orders keep the batch axes inside each column group; a packed output
// keeps them outside its column groups, so only a shard of one group holds
// the matrices back to back.
bool rows_hold_batch(const BlockValue& out_shard, std::size_t column_axis) {
  const tensor::ElementOrder& order = out_shard.tensor_type.format.layout.order;
  const auto amp = order.amp_order();
  if (amp == tensor::AmpOrder::Left || amp == tensor::AmpOrder::Output) return true;
  const auto group = order.gemm_output_group();
  // An order without an output group answers false, which makes the caller cut the work per
  // matrix.
  return group && out_shard.extents.at(column_axis).stored_extent() <= *group;
}

}  // namespace

namespace gemm {

// Pins the batch axes of a view to one matrix and leaves its last two axes as they are. Batch axes
// are aligned from the right, as in broadcasting: for operand dims 3, 64, 32 and output dims 2, 3,
// 64, 16, operand axis 0 follows output axis 1 and takes coordinates[1].
Expanded<std::vector<tensor::ShardExtent>> narrow_gemm_matrix_view(std::span<const tensor::ShardExtent> extents,
                                                                   std::span<const std::uint32_t> operand_dims,
                                                                   std::span<const std::uint32_t> output_dims,
                                                                   std::span<const std::uint32_t> coordinates) {
  const std::size_t p = operand_dims.size();
  const std::size_t q = output_dims.size();
  // The rank checks come first so that the subtractions cannot wrap. An operand may have fewer
  // batch axes than the output, but not more.
  if (p < 2 || q < 2 || q - 2 < p - 2) return std::unexpected(invalid_plan());
  std::vector<tensor::ShardExtent> out(extents.begin(), extents.end());
  for (std::size_t i = 0; i + 2 < p; ++i) {
    const std::uint32_t dim = operand_dims[i];
    const std::uint32_t out_dim = output_dims[q - p + i];
    if (dim != 1 && dim != out_dim) return std::unexpected(invalid_plan());
    if (i >= out.size()) return std::unexpected(invalid_plan());
    const std::size_t coordinate_axis = q - p + i;
    // A broadcast axis of size 1 has only element 0, whatever the output coordinate is.
    std::uint32_t x = 0;
    if (dim == out_dim) {
      if (coordinate_axis >= coordinates.size()) return std::unexpected(invalid_plan());
      x = coordinates[coordinate_axis];
    }
    tensor::ShardExtent& e = out[i];
    // The coordinate counts in the whole tensor, so it must fall inside the part of the axis this
    // view covers.
    if (x < e.start || x >= e.physical_end) return std::unexpected(invalid_plan());
    e.start = x;
    e.logical_end = x + 1;
    e.physical_end = x + 1;
  }
  return out;
}

namespace {

// Walks the output's batch axes recursively, one per depth, and adds one work item for each full
// set of coordinates. All levels share the coordinates vector, each writing only its own entry
// before going deeper. The last batch axis varies fastest; batch extents of 2 and 3 give six
// items.
Expanded<void> split_depth(const std::pair<ShardView, ShardView>& operands, const ShardView& output,
                           std::span<const BlockValue> shards, std::vector<std::uint32_t>& coordinates,
                           std::size_t depth, std::vector<GemmWork>& work) {
  const auto dims = [&](const ShardView& view) -> const std::vector<std::uint32_t>& {
    return element_at(shards, view.shard.value, "shard").tensor_type.shape.dims;
  };
  if (depth < coordinates.size()) {
    const tensor::ShardExtent& e = output.extents.at(depth);
    // The loop below stops at the logical end, so padded batch entries would get no work item;
    // such a shard is refused instead.
    if (e.logical_end != e.physical_end) return std::unexpected(invalid_plan());
    for (std::uint32_t x = e.start; x < e.logical_end; ++x) {
      coordinates[depth] = x;
      if (auto r = split_depth(operands, output, shards, coordinates, depth + 1, work); !r) return r;
    }
    return {};
  }
  const auto& out_dims = dims(output);
  // The output serves as its own reference shape, so its batch axes line up one to one with the
  // coordinates.
  auto o = narrow_gemm_matrix_view(output.extents, out_dims, out_dims, coordinates);
  if (!o) return std::unexpected(o.error());
  auto a = narrow_gemm_matrix_view(operands.first.extents, dims(operands.first), out_dims, coordinates);
  if (!a) return std::unexpected(a.error());
  auto b = narrow_gemm_matrix_view(operands.second.extents, dims(operands.second), out_dims, coordinates);
  if (!b) return std::unexpected(b.error());
  work.push_back({{ShardView{operands.first.shard, std::move(*a)}, ShardView{operands.second.shard, std::move(*b)}},
                  ShardView{output.shard, std::move(*o)}});
  return {};
}

}  // namespace

// Appends to work without clearing it, and items added before a failure remain there. With no
// batch axes the recursion reaches its end at once and yields a single item.
Expanded<void> split_gemm_matrices(const std::pair<ShardView, ShardView>& operands, const ShardView& output,
                                   std::span<const BlockValue> shards, std::vector<GemmWork>& work) {
  const std::size_t batch = output.extents.size() >= 2 ? output.extents.size() - 2 : 0;
  std::vector<std::uint32_t> coordinates(batch, 0);
  return split_depth(operands, output, shards, coordinates, 0, work);
}

}  // namespace gemm

// Lowers a product one result shard at a time, on that shard's tile: it takes the local windows of
// both operands, checks that they fit the output, then cuts the work by column group, inner block
// and, where needed, batch matrix. The operation must hold a Compute with a Product, which is read
// without a check.
Expanded<void> TileGraphBuilder::build_product(const mid::MidOperation& operation, BlockRegion& region) {
  const auto& product = std::get<mid::Product>(operation.kind.get_if<mid::Compute>()->value);
  if (operation.results.size() != 1) return std::unexpected(ExpansionError{ExpansionError::ResultArity{}});
  auto result_shards = allocation_shards(operation.results.front());
  if (!result_shards) return std::unexpected(result_shards.error());
  auto in = views_by_tile(operation.inputs);
  if (!in) return std::unexpected(in.error());
  const WorkProvenance provenance = operation_provenance(operation);

  for (BlockValueId s : *result_shards) {
    const BlockValue& out_shard = shard(s);
    // A shard with an empty axis has nothing to compute, and is passed over before its tile is
    // required to hold any operand.
    if (std::ranges::any_of(out_shard.extents,
                            [](const tensor::ShardExtent& e) { return e.physical_end == e.start; })) {
      continue;
    }
    const std::uint16_t t = out_shard.tile;
    const std::vector<BlockValueId> results{s};
    if (auto bound = bind_compute_aliases(results, product.output_aliases, *in, 0); !bound) {
      return std::unexpected(bound.error());
    }

    std::vector<ShardView> operands;
    // The first two inputs are the factors. Fewer than two pass through this loop and are refused
    // right after it.
    for (std::size_t i = 0; i < std::min<std::size_t>(in->size(), 2); ++i) {
      const std::vector<ShardView>& local = (*in)[i][t];
      if (local.empty()) return std::unexpected(invalid_plan());
      auto narrowed = window(local.front(), product.operands[i]);
      if (!narrowed) return std::unexpected(narrowed.error());
      operands.push_back(std::move(*narrowed));
    }
    if (operands.size() < 2) return std::unexpected(invalid_plan());
    const ShardView& a = operands[0];
    const ShardView& b = operands[1];

    const auto a_l = resolve(product.axes.left_inner, a.extents.size());
    if (!a_l) return std::unexpected(a_l.error());
    const auto a_r = resolve(product.axes.right_inner, b.extents.size());
    if (!a_r) return std::unexpected(a_r.error());
    const auto a_o = resolve(product.axes.output_column, out_shard.extents.size());
    if (!a_o) return std::unexpected(a_o.error());
    const std::size_t row_a = partner(*a_l, a.extents.size());
    const std::size_t c_b = partner(*a_r, b.extents.size());
    const std::size_t row_o = partner(*a_o, out_shard.extents.size());

    const auto same_range = [](const tensor::ShardExtent& x, const tensor::ShardExtent& y) {
      return x.start == y.start && x.physical_end == y.physical_end;
    };
    const tensor::ShardExtent& inner_a = a.extents[*a_l];
    const tensor::ShardExtent& inner_b = b.extents[*a_r];
    // Rows and columns must match the output in position as well as length. The inner axes need
    // only equal lengths, because the cuts below count from each operand's own start. Zero block
    // sizes are refused here, before they are used as divisors.
    if (!same_range(a.extents[row_a], out_shard.extents[row_o]) ||
        !same_range(b.extents[c_b], out_shard.extents[*a_o]) ||
        inner_a.physical_end - inner_a.start != inner_b.physical_end - inner_b.start || product.inner_block == 0 ||
        product.output_columns == 0) {
      return std::unexpected(invalid_plan());
    }
    const std::uint32_t k = inner_a.physical_end - inner_a.start;

    const auto group = out_shard.tensor_type.format.layout.order.gemm_output_group();
    // A run must stay within one column group of a packed output, so the smaller width wins: group
    // 16 with output_columns 24 gives 16.
    const std::uint32_t c = group ? std::min<std::uint32_t>(*group, product.output_columns) : product.output_columns;
    const std::uint32_t c0 = b.extents[c_b].start;
    const std::uint32_t c1 = b.extents[c_b].physical_end;
    // With 40 columns and c = 16 this makes three blocks of 16, 16 and 8 columns; the inner axis
    // is divided the same way.
    const std::uint64_t column_blocks = support::div_ceil(c1 > c0 ? c1 - c0 : 0, c);
    const std::uint64_t inner_blocks = support::div_ceil(k, product.inner_block);
    const bool interleaved =
        shard(b.shard).tensor_type.format.layout.memory_class == tensor::MemoryClass::Ipu21Interleaved;
    const bool single_run = rows_hold_batch(out_shard, *a_o);

    // All inner blocks of a column block are appended one after another, the first of them ahead
    // of those that add to its result.
    for (std::uint64_t j = 0; j < column_blocks; ++j) {
      const std::uint32_t lo = c0 + static_cast<std::uint32_t>(j) * c;
      // The sum is widened to 64 bits so that it cannot wrap before being capped at the end of the
      // columns.
      const std::uint32_t hi = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{lo} + c, c1));
      for (std::uint64_t m = 0; m < inner_blocks; ++m) {
        const std::uint32_t k0 = static_cast<std::uint32_t>(m) * product.inner_block;
        const std::uint32_t len = std::min(product.inner_block, k - k0);
        // Only the inner axis of the left operand is cut, since its rows serve every column block.
        // The right operand is cut on both axes, and the output on its columns alone.
        const std::vector<AxisRange> a_cut{{*a_l, inner_a.start + k0, inner_a.start + k0 + len}};
        const std::vector<AxisRange> b_cut{{*a_r, inner_b.start + k0, inner_b.start + k0 + len}, {c_b, lo, hi}};
        const std::vector<AxisRange> o_cut{{*a_o, lo, hi}};
        auto a1 = narrow_view(a, a_cut);
        if (!a1) return std::unexpected(a1.error());
        auto b1 = narrow_view(b, b_cut);
        if (!b1) return std::unexpected(b1.error());
        auto o1 = narrow_view(full_view(s), o_cut);
        if (!o1) return std::unexpected(o1.error());
        // Only the block at k0 = 0 runs in the product's own mode. Later blocks accumulate onto
        // the partial sums it left in the same output columns, so they must stay behind it. The
        // spec carries the actual len and hi - lo, which may be shorter in the last blocks.
        const kernel::TileKernelSpec spec = kernel::TileKernelSpec::Gemm{
            product.multiply,
            product.accumulate,
            k0 == 0 ? product.mode : kernel::GemmKernelMode::Accumulate,
            interleaved ? kernel::GemmWeightLoad::Interleaved : kernel::GemmWeightLoad::Standard,
            len,
            hi - lo};
        std::vector<gemm::GemmWork> work;
        // One run suffices when the output's rows already hold the whole batch or there are no
        // batch axes. Otherwise each matrix becomes an item of its own.
        if (single_run || o1->extents.size() <= 2) {
          work.push_back({{std::move(*a1), std::move(*b1)}, std::move(*o1)});
        } else if (auto split = gemm::split_gemm_matrices({*a1, *b1}, *o1, shards, work); !split) {
          return std::unexpected(split.error());
        }
        for (gemm::GemmWork& item : work) {
          // Counted per item from its narrowed views, so splitting by batch does not count the
          // same rows twice. The result is stored on the run after binding and before the run is
          // moved into the region.
          const kernel::ArithmeticWork arithmetic =
              arithmetic_work(item, product.axes, *a_l, *a_r, c_b, *a_o, len);
          auto run = bind_kernel(provenance, spec, {item.first.first, item.first.second}, {item.second});
          if (!run) return std::unexpected(ExpansionError::kernel(run.error()));
          run->work = arithmetic;
          if (auto appended = append_kernel(region, t, std::move(*run)); !appended) return appended;
        }
      }
    }
  }
  return {};
}

}  // namespace zaz_ozazoda::low::expand
