#include "zaz-ozazoda/planner/attention.h"

#include <algorithm>
#include <limits>

#include "zaz-ozazoda/kernel/attention.h"
#include "zaz-ozazoda/planner/gemm.h"
#include "zaz-ozazoda/tensor/distribution.h"

namespace zaz_ozazoda::planner::attention {

namespace {

using mid::LocalSite;
using mid::MidValueId;
using tensor::AxisTiling;
using tensor::ElementOrder;
using tensor::Precision;
using tensor::TensorAxis;
using tensor::TensorType;

constexpr std::uint32_t kMax16 = std::numeric_limits<std::uint16_t>::max();

std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) { return a / b + (a % b != 0 ? 1 : 0); }

TensorType derived(const TensorType& base, std::vector<std::uint32_t> dims, ElementOrder order,
                   tensor::MemoryClass memory, Precision precision) {
  TensorType t = base;
  t.shape.dims = std::move(dims);
  t.format.layout.order = order;
  t.format.layout.memory_class = memory;
  t.format.precision = precision;
  return t;
}

AxisTiling block_tiling(std::uint16_t axis, std::uint32_t block) {
  return AxisTiling{TensorAxis::from_start(axis), 1, 1, block, block, 1, tensor::Padding::Zero, std::nullopt};
}

mid::OperandIndexing full_window() { return mid::OperandIndexing(mid::OperandIndexing::Local{}); }

// How `prepare_attention_operand` spreads an operand over tiles: rows of
// `rows` in `u` parts and width in `v` parts per group.
struct PrepareGrid {
  std::uint32_t rows = 0;
  std::uint32_t groups = 0;
  std::uint32_t u = 1;
  std::uint32_t v = 1;
  std::uint32_t tiles() const { return groups * u * v; }
};

std::optional<PrepareGrid> prepare_grid(const TensorType& operand, const TensorType& target, std::uint32_t block_rows) {
  if (target.shape.rank() != 3) return std::nullopt;
  std::uint32_t rows = block_rows;
  const auto& order = target.format.layout.order;
  if (order.amp_order() == tensor::AmpOrder::TransposedRight) {
    rows = std::min<std::uint32_t>(block_rows, 64);
  } else if (const auto bm = order.block_major_order(); bm && bm->kind == tensor::BlockMajorOrder::Kind::Matrix) {
    rows = bm->row_block;
  }
  const std::uint32_t groups = target.shape.dims[0];
  // A group extent of 0 leaves no tile grid to divide among the groups.
  if (rows == 0 || groups == 0 || groups > kMax16) return std::nullopt;
  const std::uint32_t row_parts = ceil_div(target.shape.dims[1], rows);
  const std::uint32_t width_parts = ceil_div(target.shape.dims[2], 16);
  if (row_parts > kMax16 || width_parts > kMax16) return std::nullopt;
  const std::uint32_t tiles = std::max(operand.format.layout.tiling.tile_count, target.format.layout.tiling.tile_count);
  const std::uint32_t per_group = tiles / groups;
  const std::uint32_t u = std::max<std::uint32_t>(std::min(per_group, row_parts), 1);
  const std::uint32_t v = std::max<std::uint32_t>(std::min(per_group / u, width_parts), 1);
  if (groups * v > kMax16 || groups * v * u > kMax16) return std::nullopt;
  return PrepareGrid{rows, groups, u, v};
}

}  // namespace

std::optional<MidValueId> prepare_attention_operand(fragments::FragmentBuilder& b, std::string_view role,
                                                    MidValueId operand, const TensorType& target,
                                                    std::uint32_t block_rows) {
  const auto spread = prepare_grid(b.type(operand), target, block_rows);
  if (!spread) return std::nullopt;
  const auto [rows, groups, u, v] = *spread;

  TensorType prepared = target;
  for (auto& a : prepared.format.layout.tiling.axes) {
    const auto index = a.axis.resolve(3);
    if (!index) return std::nullopt;
    a.axis = TensorAxis::from_start(static_cast<std::uint16_t>(*index));
    if (*index == 0) {
      a.partitions = static_cast<std::uint16_t>(groups);
      a.tile_stride = 1;
    } else if (*index == 1) {
      a.partitions = static_cast<std::uint16_t>(u);
      a.block_size = rows;
      // Padded to whole blocks of its own rows, which a block of the plan's
      // key rows need not be a multiple of.
      a.padding_multiple = rows;
      a.tile_stride = static_cast<std::uint16_t>(groups * v);
    } else {
      a.partitions = static_cast<std::uint16_t>(v);
      a.tile_stride = static_cast<std::uint16_t>(groups);
    }
  }
  prepared.format.layout.tiling.tile_count = static_cast<std::uint16_t>(groups * v * u);
  prepared.format.layout.tiling.replicas = 1;
  return b.materialize(role, operand, prepared, {}, true);
}

namespace {

// The row block in which an operand read by a grid in blocks of `block` rows
// is prepared: `block` halved while the halves of its `rows` rows, over
// `width_parts` column blocks, still fit the group's `per_group` tiles. Each
// preparing tile then repacks less, and a grid block is whole halves lying
// one after the other, so the grid still gathers it in runs.
std::uint32_t spread_row_block(std::uint32_t block, std::uint32_t rows, std::uint32_t width_parts,
                               std::uint32_t per_group) {
  while (block >= 32 && block % 32 == 0 && std::uint64_t{ceil_div(rows, block / 2)} * width_parts <= per_group)
    block /= 2;
  return block;
}

// The sizes of one key block: the head width, its key rows and the block rows.
struct BlockSizes {
  std::uint32_t head = 0;
  std::uint32_t rows = 0;
  std::uint32_t block_rows = 0;
};

// The scores of the query `q` against the key block `kb` starting at key row
// `o`: a distributed product when the plan splits it, else one product.
std::optional<MidValueId> block_scores(fragments::FragmentBuilder& b, const plan::dispatch::Attention& d,
                                       std::uint32_t o, MidValueId q, MidValueId kb, const TensorType& scores,
                                       BlockSizes sizes, std::uint32_t dq) {
  const auto [head, r, bk] = sizes;
  const auto& qk_scale = d.fp8_scales[0];
  if (d.query_key) {
    TensorType scores_block = scores;
    scores_block.shape.dims[2] = r;
    for (auto& a : scores_block.format.layout.tiling.axes) {
      const auto index = a.axis.resolve(3);
      if (!index) return std::nullopt;
      if (*index == 2) {
        a.block_size = bk;
        a.padding_multiple = bk;
      }
    }
    const mid::ProductAxes axes{TensorAxis::from_end(1), TensorAxis::from_end(1), TensorAxis::from_end(1), head, r};
    return gemm::distributed_product(b, LocalSite::from("qk").at(o), q, kb, scores_block, axes, *d.query_key,
                                     qk_scale.has_value(), qk_scale.value_or(0));
  }
  mid::Product p;
  p.axes = mid::ProductAxes{TensorAxis::from_end(1), TensorAxis::from_end(1), TensorAxis::from_end(1), head, r};
  p.inner_block = dq;
  p.output_columns = bk;
  p.multiply = Precision::f16();
  p.accumulate = kernel::AccumulationPrecision::F32;
  return b.compute(LocalSite::from("qk/product").at(o), {q, kb}, scores, std::nullopt, p).front();
}

// The block softmax of the scores `s`: the probabilities and the first
// workspace, which are carried in place from the block before.
std::optional<std::pair<MidValueId, MidValueId>> block_softmax(fragments::FragmentBuilder& b, std::uint32_t o,
                                                               MidValueId s, const TensorType& probabilities,
                                                               BlockSizes sizes, std::optional<MidValueId> previous_p,
                                                               std::optional<MidValueId> previous_w0) {
  const auto [head, r, bk] = sizes;
  const bool third = probabilities.format.precision.kind() == Precision::Kind::F8F143 && r < bk;
  const auto workspaces = kernel::attention::softmax_workspaces(
      probabilities, std::span(kernel::attention::kSoftmaxWorkspaces).first(third ? 3 : 2));
  if (!workspaces) return std::nullopt;
  std::vector<TensorType> softmax_results{probabilities};
  softmax_results.insert(softmax_results.end(), workspaces->begin(), workspaces->end());
  std::vector<MidValueId> softmax_inputs{s};
  mid::Compute::Kernel softmax{kernel::TileKernelSpec::AttentionSoftmax{head, r, bk}, {full_window()}, {}};
  if (previous_p && previous_w0) {
    softmax.output_aliases.push_back(mid::OutputAlias{0, softmax_inputs.size()});
    softmax_inputs.push_back(*previous_p);
    softmax.output_aliases.push_back(mid::OutputAlias{1, softmax_inputs.size()});
    softmax_inputs.push_back(*previous_w0);
  }
  const auto soft = b.emit(LocalSite::from("softmax").at(o), std::move(softmax_inputs), std::move(softmax_results),
                           mid::Compute(std::move(softmax)));
  return std::pair{soft[0], soft[1]};
}

}  // namespace

std::optional<MidValueId> attention(fragments::FragmentBuilder& b, const TensorType& result,
                                    const plan::dispatch::Attention& d) {
  // Saved plans reach here unchecked: operands that do not suit attention give no fragment.
  if (b.operand_count() < 3) return std::nullopt;
  const MidValueId query(0), key(1), value(2);
  for (auto id : {query, key, value}) {
    if (b.type(id).shape.rank() < 3) return std::nullopt;
  }
  const bool materialized = d.materialized;
  if (!materialized && (d.query_key || d.probability_value)) return std::nullopt;
  const std::uint32_t bk = d.key_block_rows;
  if (bk == 0 || result.shape.rank() != 3) return std::nullopt;
  const auto& pv_scale = d.fp8_scales[1];
  if (pv_scale && (!materialized || bk % 32 != 0)) return std::nullopt;

  const TensorType q_type = b.type(query);
  const TensorType k_type = b.type(key);
  const TensorType v_type = b.type(value);
  const std::uint32_t head = q_type.shape.dims[2];
  const std::uint32_t key_rows = k_type.shape.dims[1];
  const std::uint32_t r0 = result.shape.dims[0];
  const std::uint32_t r1 = result.shape.dims[1];
  const std::uint32_t value_width = result.shape.dims[2];
  const std::uint32_t dq = d.padded_query_dimension;
  const std::uint32_t dv = d.padded_value_dimension;
  const std::uint32_t blocks = ceil_div(key_rows, bk);
  // A materialized plan computes all key rows in one block: with more, every
  // block would be final and read the whole key, a wrong result.
  if (materialized && blocks > 1) return std::nullopt;

  const auto amp_left = ElementOrder::amp(tensor::AmpOrder::Left);
  const auto& r_layout = result.format.layout;
  const TensorType acc = derived(result, {r0, r1, value_width + 2}, r_layout.order, r_layout.memory_class,
                                 Precision::f32());
  const TensorType prepared_query = derived(q_type, {q_type.shape.dims[0], q_type.shape.dims[1], dq}, amp_left,
                                            q_type.format.layout.memory_class, q_type.format.precision);
  const TensorType scores =
      derived(result, {r0, r1, bk}, amp_left, tensor::MemoryClass::Ipu21Interleaved, Precision::f16());
  const Precision p_precision = pv_scale ? Precision::f8f143(*pv_scale) : Precision::f16();
  const TensorType probabilities =
      derived(result, {r0, r1, bk}, amp_left, tensor::MemoryClass::Ipu21Standard, p_precision);
  const TensorType block_output =
      derived(result, {r0, r1, dv}, amp_left, tensor::MemoryClass::Ipu21Interleaved, Precision::f16());

  // The prepared key and value keep the accumulator's group tiling; its row
  // and width tilings fold into replicas.
  auto grid = tensor::resolved::project_tiling(
      acc, [](std::size_t l) -> std::optional<std::size_t> { return l == 0 ? std::optional<std::size_t>(0) : std::nullopt; });
  if (!grid) return std::nullopt;
  grid->axes.push_back(block_tiling(1, bk));
  grid->axes.push_back(block_tiling(2, 16));
  if (!pv_scale && bk > kMax16) return std::nullopt;
  std::uint32_t value_row_block = pv_scale ? std::min<std::uint32_t>(bk, 64) : bk;
  const mid::ProductAxes grid_axes{TensorAxis::from_end(1), TensorAxis::from_end(2), TensorAxis::from_end(1),
                                   std::min(bk, key_rows), value_width};
  if (d.probability_value && d.probability_value->inner > 1 && !pv_scale) {
    // Prepared in the row blocks the grid reads, each grid tile gathers its
    // inner part whole from one tile per width block, and the repack is
    // spread over those parts. A grid that reads all rows on every tile
    // gains nothing from smaller blocks, which only slow the repack.
    const auto read =
        gemm::distributed_right_operand(probabilities, v_type, block_output, grid_axes, *d.probability_value, false);
    if (!read) return std::nullopt;
    const auto bm = read->format.layout.order.block_major_order();
    if (!bm || bm->kind != tensor::BlockMajorOrder::Kind::Matrix) return std::nullopt;
    value_row_block = bm->row_block;
  }

  TensorType prepared_key =
      derived(k_type, {k_type.shape.dims[0], key_rows, dq}, ElementOrder::amp(tensor::AmpOrder::TransposedRight),
              tensor::MemoryClass::Ipu21Standard, k_type.format.precision);
  prepared_key.format.layout.tiling = *grid;
  TensorType prepared_value =
      derived(v_type, {v_type.shape.dims[0], key_rows, dv},
              ElementOrder::block_major(
                  tensor::BlockMajorOrder::matrix(static_cast<std::uint16_t>(value_row_block), 16)),
              tensor::MemoryClass::Ipu21Standard, v_type.format.precision);
  prepared_value.format.layout.tiling = *grid;

  // Without a prepare, the grids repack the key and value on their own tiles:
  // fewer moves, and the repack spread as widely as the grids spread them.
  // Only where the grid spreads the operand over more tiles than the prepare
  // would: else the prepare costs no more than the repack it spares the grid.
  // A grid that holds the operand on several row parts would gather it from
  // its scattered rows once per part; the prepare gathers it once.
  auto wider = [&](const TensorType& operand, const TensorType& prepared, const plan::ProductGrid& g) {
    const auto spread = prepare_grid(operand, prepared, bk);
    return g.rows == 1 && spread && std::uint64_t{spread->groups} * g.columns * g.inner > spread->tiles();
  };
  const bool direct_key = d.direct_operands && d.query_key && wider(k_type, prepared_key, *d.query_key);
  const bool direct_value =
      d.direct_operands && d.probability_value && !pv_scale && wider(v_type, prepared_value, *d.probability_value);
  if (d.direct_operands && !direct_key && !direct_value) return std::nullopt;
  const MidValueId q = d.query_key ? query : b.materialize("query.prepare", query, prepared_query, {}, true);
  const auto kp = direct_key ? key : prepare_attention_operand(b, "key.prepare", key, prepared_key, bk);
  if (!kp) return std::nullopt;
  std::optional<MidValueId> vp;
  if (direct_value) {
    // Laid out for its product now, beside the other operands' copies, so that
    // it is moved once, straight from where it arrives.
    const auto laid_out =
        gemm::distributed_right_operand(probabilities, v_type, block_output, grid_axes, *d.probability_value, false);
    if (!laid_out) return std::nullopt;
    vp = b.materialize(LocalSite::from("value.grid"), value, *laid_out);
  } else {
    TensorType spread_value = prepared_value;
    if (materialized && d.probability_value && !pv_scale) {
      // Only a grid gathers the prepared value into blocks of its own.
      const std::uint32_t per_group =
          std::max(v_type.format.layout.tiling.tile_count, acc.format.layout.tiling.tile_count) /
          std::max<std::uint32_t>(r0, 1);
      const std::uint32_t rows = spread_row_block(value_row_block, key_rows, ceil_div(dv, 16), per_group);
      spread_value.format.layout.order =
          ElementOrder::block_major(tensor::BlockMajorOrder::matrix(static_cast<std::uint16_t>(rows), 16));
    }
    vp = prepare_attention_operand(b, "value.prepare", value, spread_value, bk);
  }
  if (!vp) return std::nullopt;
  if (pv_scale) vp = b.cast(LocalSite::from("value.cast"), *vp, Precision::f8f143(*pv_scale));
  if (blocks == 0) return std::nullopt;

  std::optional<MidValueId> previous_p, previous_w0, accumulator;
  for (std::uint32_t block = 0; block < blocks; ++block) {
    const std::uint32_t o = block * bk;
    const std::uint32_t r = std::min(bk, key_rows - o);
    // A block is gathered whole onto the tiles of its group: the prepared
    // layout spreads rows and width over tiles, which no product reads.
    TensorType key_block = prepared_key;
    key_block.shape.dims[1] = r;
    key_block.format.precision = b.type(*kp).format.precision;
    TensorType value_block = prepared_value;
    value_block.shape.dims[1] = r;
    value_block.format.precision = b.type(*vp).format.precision;
    if (!materialized) {
      key_block.format.layout.memory_class = tensor::MemoryClass::Ipu21Interleaved;
      value_block.format.layout.memory_class = tensor::MemoryClass::Ipu21Interleaved;
    }

    const MidValueId kb =
        d.query_key ? *kp : b.materialize(LocalSite::from("key.block").at(o), *kp, key_block, {0, o, 0});
    std::optional<MidValueId> vb;
    if (!materialized) vb = b.materialize(LocalSite::from("value.block").at(o), *vp, value_block, {0, o, 0});

    const std::optional<MidValueId> s = block_scores(b, d, o, q, kb, scores, {head, r, bk}, dq);
    if (!s) return std::nullopt;

    const auto soft = block_softmax(b, o, *s, probabilities, {head, r, bk}, previous_p, previous_w0);
    if (!soft) return std::nullopt;
    const auto [p, w0] = *soft;
    previous_p = p;
    previous_w0 = w0;

    MidValueId value_operand = *vp;
    if (!d.probability_value) {
      value_operand = vb ? *vb : b.materialize(LocalSite::from("value.block").at(o), *vp, value_block, {0, o, 0});
    }
    std::optional<MidValueId> pvr;
    const mid::ProductAxes pv_axes{TensorAxis::from_end(1), TensorAxis::from_end(2), TensorAxis::from_end(1), r,
                                   value_width};
    if (d.probability_value) {
      pvr = gemm::distributed_product(b, LocalSite::from("pv").at(o), p, value_operand, block_output, pv_axes,
                                      *d.probability_value, pv_scale.has_value(), pv_scale.value_or(0));
      if (!pvr) return std::nullopt;
    } else {
      mid::Product product;
      product.axes = pv_axes;
      product.operands = {mid::OperandWindow{mid::WindowBound{2, 0, bk}}, mid::OperandWindow{}};
      product.inner_block = bk;
      product.output_columns = dv;
      product.multiply = Precision::f16();
      product.accumulate = kernel::AccumulationPrecision::F32;
      pvr = b.compute(LocalSite::from("pv/product").at(o), {p, value_operand}, block_output, std::nullopt, product)
                .front();
    }

    const bool final_block = materialized || std::uint64_t{o} + bk >= key_rows;
    const bool direct = final_block && result.format.precision == Precision::f16();
    std::vector<MidValueId> merge_inputs{*pvr, w0};
    if (direct && o > 0) merge_inputs.push_back(*accumulator);
    std::vector<mid::OperandIndexing> indexing(merge_inputs.size(), full_window());
    const std::optional<MidValueId> alias = o > 0 && !direct ? accumulator : std::nullopt;
    accumulator = b.kernel(LocalSite::from("merge").at(o), std::move(merge_inputs), direct ? result : acc,
                           kernel::TileKernelSpec::AttentionMerge{value_width, dv, o == 0, final_block}, alias,
                           std::move(indexing));
  }
  const MidValueId out = b.cast(LocalSite::from("output.cast"), *accumulator, result.format.precision);
  return b.materialize("output", out, result, {}, true);
}

}  // namespace zaz_ozazoda::planner::attention
