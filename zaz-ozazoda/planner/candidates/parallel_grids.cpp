/*
 * Plans a matrix product over a grid of tiles that splits the result's rows, its columns and the
 * inner dimension, with a reduction over the inner partitions. A call boils family and operands
 * down to a Problem, adds the output grouping, then enumerates grids with integer estimates of
 * time, exchange, memory and idle tiles. Grouping must be set first, as the column block count
 * depends on it. Grids that a rival beats are dropped, unless a constraint names the partitioning.
 * VariantBuilder turns the selected grids into plans, which the constraint or detail::retain then
 * cuts down.
 */
#include "zaz-ozazoda/planner/candidates/parallel_grids.h"

#include <algorithm>
#include <limits>

#include "support/arith.h"
#include "support/debug.h"
#include "support/log.h"
#include "zaz-ozazoda/planner/catalogue.h"
#include "zaz-ozazoda/planner/candidates/screening.h"

namespace zaz_ozazoda::planner::candidates {

namespace {

using tensor::AxisTiling;
using tensor::Layout;
using tensor::TensorAxis;

constexpr std::string_view kTarget = "zaz_ozazoda::planner::candidates";

using support::div_ceil;
using support::sat_add;
using support::sat_mul;
std::uint16_t cap16(std::uint64_t v) { return static_cast<std::uint16_t>(std::min<std::uint64_t>(v, 0xffff)); }

// Compares the axis as it is written, without resolving it against a rank, so callers must name it
// from the end as the layouts here do. The pointer reaches into the layout passed in.
AxisTiling* tiling_on(Layout& layout, TensorAxis axis) {
  for (auto& a : layout.tiling.axes) {
    if (a.axis == axis) return &a;
  }
  return nullptr;
}

// What one call works with once its preconditions hold.
struct Problem {
  bool swapped = false;
  std::uint64_t m = 0, k = 0, n = 0;
  // rows belongs to the streamed operand and cols to the stored weight. Swapping exchanges them:
  // for m = 384 and n = 768, rows becomes 768 and cols 384.
  std::uint64_t rows = 0, cols = 0;
  std::uint64_t inner_block = 16;  // IB
  std::uint64_t element_bytes = 2;
  bool f32 = false;  // the product kernel stores F32 results in the AMP output order
  std::uint64_t inner_blocks = 0;
  std::uint64_t column_blocks = 0;
  std::uint64_t batch = 1;
  std::optional<std::uint64_t> grouped_blocks;  // G when usable
};

std::optional<Problem> problem(const plan::OperatorFamily& family, std::span<const tensor::TensorType> operands,
                               plan::GemmOrientation orientation) {
  const auto* gemm = family.get_if<plan::family::Gemm>();
  if (!gemm || operands.size() != 2) return std::nullopt;
  const auto& left = operands[0].shape;
  const auto& right = operands[1].shape;
  if (left.rank() < 2 || right.rank() < 2) return std::nullopt;
  Problem p;
  p.swapped = orientation == plan::GemmOrientation::Swapped;
  p.m = left.dims[left.rank() - 2];
  p.k = left.dims[left.rank() - 1];
  p.n = right.dims.back();
  p.rows = p.swapped ? p.n : p.m;
  p.cols = p.swapped ? p.m : p.n;
  const bool fp8 = gemm->multiply.kind() == tensor::Precision::Kind::F8F143;
  p.inner_block = fp8 ? 32 : 16;
  p.element_bytes = gemm->multiply.element_bytes();
  p.f32 = gemm->multiply.kind() == tensor::Precision::Kind::F32;
  // With k = 768 this gives 48 inner blocks of 16, or 24 of 32 for FP8.
  p.inner_blocks = div_ceil(p.k, p.inner_block);
  p.column_blocks = div_ceil(p.cols, 16);
  // Partition and block counts are narrowed to 16 bits later, so larger problems are turned away
  // here.
  if (p.inner_blocks > 0xffff || p.column_blocks > 0xffff) return std::nullopt;
  for (std::size_t i = 0; i + 2 < left.rank(); ++i) p.batch = sat_mul(p.batch, left.dims[i]);
  return p;
}

void set_grouping(Problem& p, const std::optional<GroupedOutputLayout>& grouped) {
  if (!grouped || grouped->groups == 0 || p.swapped || p.cols % grouped->groups != 0 || grouped->column_block == 0) {
    return;
  }
  const std::uint64_t g = grouped->groups;
  // Each group is rounded up on its own: 240 columns in 12 groups of 20 with blocks of 16 take 12
  // * 2 = 24 blocks, where the ungrouped axis takes 15.
  const std::uint64_t blocks = std::min<std::uint64_t>(g * div_ceil(p.cols / g, grouped->column_block), 0xffffffffu);
  // The estimates count a block as 16 columns, so a grouping with fewer blocks than the plain
  // axis, as wider blocks can give, would be costed too low and is left out.
  if (blocks < 65536 && blocks >= p.column_blocks) p.grouped_blocks = blocks;
}

std::vector<ParallelGridProxy> enumerate(const Problem& p, std::uint16_t tile_count,
                                         const std::optional<GroupedOutputLayout>& grouped) {
  std::vector<ParallelGridProxy> grids;
  const std::uint64_t t = tile_count;
  const std::uint64_t inner_limit = std::min(t, p.inner_blocks);
  // Each grid here splits the inner dimension at least in two, so a single inner block or tile
  // leaves nothing to enumerate.
  if (inner_limit < 2) return grids;
  const std::uint64_t effective = p.grouped_blocks.value_or(p.column_blocks);
  const std::uint64_t half = div_ceil(t, 2);
  for (std::uint64_t parts = 2; parts <= inner_limit; ++parts) {
    const std::uint64_t q = t / parts;
    for (std::uint64_t c = 1; c <= std::min(q, effective); ++c) {
      for (int option = 0; option < 2; ++option) {
        const bool is_grouped = option == 1;
        std::uint64_t blocks = p.column_blocks;
        if (!is_grouped) {
          if (c > p.column_blocks) continue;
        } else if (!p.swapped) {
          // Each group needs the same whole number of column partitions, so c must be a multiple
          // of the group count.
          if (!p.grouped_blocks || c % grouped->groups != 0) continue;
          blocks = *p.grouped_blocks;
        } else {
          // Swapped, the groups lie on n, which is the row side, so the block count stays and r is
          // adjusted below instead.
          if (!grouped || grouped->groups == 0 || p.n % grouped->groups != 0) continue;
        }
        // Rows take the tiles that are left. With 1472 tiles, parts = 4 and c = 8, q is 368 and r
        // at most 46, which uses all 1472.
        std::uint64_t r = std::min({p.rows, std::uint64_t{65535}, q / c});
        const std::uint64_t g = is_grouped ? grouped->groups : 1;
        // Rounding down to whole groups reaches 0 when fewer row partitions than groups are left;
        // such a grid is skipped.
        if (is_grouped && p.swapped) r -= r % g;
        if (r == 0) continue;
        const std::uint64_t used = std::min<std::uint64_t>(r * c * parts, 65535);
        if (used < half) continue;
        // In the grouped, swapped case each group is padded to blocks of 16 rows and shared among
        // its r / g partitions: 768 rows, 12 groups and r = 24 give 4 blocks per group and 2 per
        // partition, so 32 rows.
        const std::uint64_t rows_per_tile = is_grouped && p.swapped
                                                ? 16 * div_ceil(div_ceil(p.rows / g, 16), r / g)
                                                : div_ceil(p.rows, r);
        const std::uint64_t cb = div_ceil(blocks, c);
        const std::uint64_t ib = div_ceil(p.inner_blocks, parts);
        // Rounding up may leave the last inner partition empty. 10 blocks over 6 parts take 2 each
        // and are used up after 5, so the grid is dropped; over 5 parts the last still gets 2.
        if (!(ib * (parts - 1) < p.inner_blocks)) continue;
        ParallelGridProxy proxy;
        // Each pair of column block and inner block on a tile costs 4 per row and matrix plus a
        // fixed 160. For cb = 2, ib = 3, one matrix and 100 rows that is 6 * 560 = 3360.
        // Saturating arithmetic makes an overflow look expensive rather than cheap.
        proxy.cycles = sat_mul(sat_mul(cb, ib), sat_add(sat_mul(sat_mul(4, p.batch), rows_per_tile), 160));
        // The first term grows with the operands, the second with the partial results of the other
        // parts - 1 inner partitions. With the numbers above and 4 parts it is 102 * 3 + 100 * 3 *
        // 2 = 906.
        proxy.exchange = sat_add(sat_mul(cb + rows_per_tile, ib), sat_mul(sat_mul(rows_per_tile, parts - 1), cb));
        const std::uint64_t streamed =
            sat_mul(sat_mul(sat_mul(sat_mul(p.batch, rows_per_tile), ib), p.inner_block), p.element_bytes);
        const std::uint64_t weight = sat_mul(sat_mul(sat_mul(sat_mul(cb, 16), ib), p.inner_block), p.element_bytes);
        const std::uint64_t output = sat_mul(sat_mul(sat_mul(32, p.batch), rows_per_tile), cb);
        const std::uint64_t partial = sat_mul(sat_mul(sat_mul(128, p.batch), rows_per_tile), cb);
        // Partials are weighed against streamed operand, weight and output together, and the
        // larger side counts; the two are not added.
        proxy.peak_bytes = std::max(partial, sat_add(sat_add(streamed, weight), output));
        if (proxy.peak_bytes > 586'960 || sat_add(weight, output) > kStandardAllocationBound) continue;
        proxy.idle_tiles = t - used;
        proxy.row_partitions = static_cast<std::uint16_t>(r);
        proxy.column_partitions = static_cast<std::uint16_t>(c);
        proxy.inner_partitions = static_cast<std::uint16_t>(parts);
        proxy.column_blocks = static_cast<std::uint16_t>(blocks);
        proxy.grouped = is_grouped;
        grids.push_back(proxy);
      }
    }
  }
  return grids;
}

// Ties on the four figures are broken by the partition counts and the grouped flag, so the sorted
// order does not rest on the order of enumeration.
auto sort_key(const ParallelGridProxy& g) {
  return std::make_tuple(g.cycles, g.exchange, g.peak_bytes, g.idle_tiles, g.row_partitions, g.column_partitions,
                         g.inner_partitions, g.grouped);
}

// x beats y: no larger on the four figures and smaller on one.
bool beats(const ParallelGridProxy& x, const ParallelGridProxy& y) {
  const bool no_larger = x.cycles <= y.cycles && x.exchange <= y.exchange && x.peak_bytes <= y.peak_bytes &&
                         x.idle_tiles <= y.idle_tiles;
  return no_larger && (x.cycles < y.cycles || x.exchange < y.exchange || x.peak_bytes < y.peak_bytes ||
                       x.idle_tiles < y.idle_tiles);
}

}  // namespace

// Rivals share the inner partition count and the grouped flag, so the best grids of every such
// class survive even if another class beats them. Among rivals, cycles 100 with exchange 50 and
// cycles 120 with exchange 40 both stay, while 120 with 60 is dropped when memory and idle tiles
// are equal. Grids equal on all four figures do not displace each other.
std::vector<ParallelGridProxy> proxy_frontier(const std::vector<ParallelGridProxy>& grids) {
  std::vector<ParallelGridProxy> kept;
  for (const auto& x : grids) {
    auto rival = [&](const ParallelGridProxy& f) {
      return f.inner_partitions == x.inner_partitions && f.grouped == x.grouped;
    };
    if (std::any_of(kept.begin(), kept.end(), [&](const auto& f) { return rival(f) && beats(f, x); })) continue;
    std::erase_if(kept, [&](const auto& f) { return rival(f) && beats(x, f); });
    kept.push_back(x);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return sort_key(a) < sort_key(b); });
  return kept;
}

namespace {

bool has_padded_groups(const plan::OperatorPlan& plan) {
  const auto& axes = plan.requirements.output.format.layout.tiling.axes;
  return std::any_of(axes.begin(), axes.end(), [](const AxisTiling& a) { return a.padding_groups >= 2; });
}

// The grids worth building: the constraint's exact partitioning, or else the
// proxy frontier.
std::vector<ParallelGridProxy> select_grids(const std::vector<ParallelGridProxy>& grids,
                                            const compile::config::GemmPlanConstraint* constraint,
                                            plan::GemmOrientation orientation) {
  // A constraint goes around the frontier, since the partitioning it names may be one that a rival
  // beats. Plain and grouped grids with those counts are both selected.
  if (!constraint) return proxy_frontier(grids);
  std::vector<ParallelGridProxy> selected;
  if (constraint->orientation != orientation) return selected;
  for (const auto& g : grids) {
    if (g.row_partitions == constraint->row_partitions && g.column_partitions == constraint->column_partitions &&
        g.inner_partitions == constraint->inner_partitions) {
      selected.push_back(g);
    }
  }
  return selected;
}

// The sizes one grid gives every variant built on it.
struct GridGeometry {
  std::uint64_t r = 0, c = 0, parts = 0;
  std::uint16_t r16 = 0, c16 = 0, p16 = 0;  // the same, as the layouts take them
  std::uint16_t used = 0;
  std::uint64_t inner_elements = 0;  // per inner partition
  std::uint64_t column_width = 0;    // per column partition
};

std::optional<GridGeometry> geometry(const Problem& p, const ParallelGridProxy& grid) {
  GridGeometry g;
  g.r = grid.row_partitions;
  g.c = grid.column_partitions;
  g.parts = grid.inner_partitions;
  g.r16 = grid.row_partitions;
  g.c16 = grid.column_partitions;
  g.p16 = grid.inner_partitions;
  g.used = cap16(g.r * g.c * g.parts);
  // 48 inner blocks of 16 over 5 parts round up to 10 blocks, or 160 elements, per partition. The
  // limit that follows is needed because operand_layouts narrows this size to 16 bits.
  g.inner_elements = div_ceil(p.inner_blocks, g.parts) * p.inner_block;
  if (g.inner_elements > 65535) return std::nullopt;
  g.column_width = 16 * div_ceil(grid.column_blocks, g.c);
  return g;
}

// The streamed left and the stored weight operand of one grid, the weight's
// column axis padded to whole blocks of 16.
std::pair<Layout, Layout> operand_layouts(const Problem& p, const GridGeometry& g, tensor::MemoryClass memory) {
  const auto ie = static_cast<std::uint16_t>(g.inner_elements);
  const auto width = static_cast<std::uint32_t>(g.column_width);
  Layout left, right;
  if (!p.swapped) {
    left = Layout::amp_left_parallel_grid(ie, g.used, g.r16, g.c16, g.p16);
    right = Layout::block_major_matrix_storage(ie, width, g.c16, g.p16, 1, memory);
  } else {
    left = Layout::transposed_block_major_matrix_storage(ie, width, g.c16, g.p16, g.r16, memory);
    right = Layout::amp_transposed_left_parallel_grid(ie, g.used, g.r16, g.c16, g.p16);
  }
  Layout& weight = p.swapped ? left : right;
  // The weight's column axis is its last one, except when swapped, where the weight is the left
  // operand and its second to last axis, m, takes that role.
  if (auto* a = tiling_on(weight, TensorAxis::from_end(p.swapped ? 2 : 1))) {
    a->block_size = 16;
    a->padding_multiple = 16;
    a->padding = tensor::Padding::Zero;
  }
  return {left, right};
}

// How the inner partitions may also split the result, rows by columns: not
// at all, every way a layout-sensitive consumer could use, and the
// constraint's own pair where it fits.
std::vector<std::pair<std::uint16_t, std::uint16_t>> result_partitions(
    const Problem& p, const GridGeometry& g, bool layout_sensitive_result,
    const compile::config::GemmPlanConstraint* constraint) {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs{{1, 1}};
  const std::uint64_t row_room = std::min({p.rows / g.r, std::uint64_t{65535}, g.parts});
  if (layout_sensitive_result) {
    // Takes the factor pairs of parts. 4 parts give 1 by 4, 2 by 2 and 4 by 1, each kept if a
    // column partition has enough blocks of 16 to divide.
    for (std::uint64_t a = 1; a <= row_room; ++a) {
      if (g.parts % a == 0 && g.parts / a <= p.column_blocks / g.c) {
        pairs.emplace_back(static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(g.parts / a));
      }
    }
  }
  if (constraint) {
    const std::pair<std::uint16_t, std::uint16_t> pair{constraint->result_row_partitions,
                                                        constraint->result_column_partitions};
    if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end() && pair.first <= row_room &&
        pair.second <= std::min(p.column_blocks / g.c, g.parts) && std::uint64_t{pair.first} * pair.second <= g.parts) {
      pairs.push_back(pair);
    }
  }
  return pairs;
}

// The result takes the order the product kernel stores: AMP left for F16 and
// FP8 products, AMP output for F32 ones (transposed when swapped), the order
// plan checks expect and the partials get. Order 1 walks the output tiles
// column-major.
Layout result_layout(const Problem& p, std::uint16_t out_block, std::uint16_t out_tiles, std::uint16_t out_rows,
                     std::uint16_t out_cols, int order) {
  if (!p.swapped) {
    Layout output = Layout::amp_output_grid(out_block, out_tiles, out_rows, out_cols, order == 1);
    if (!p.f32) output.order = tensor::ElementOrder::amp(tensor::AmpOrder::Left);
    if (auto* col = tiling_on(output, TensorAxis::from_end(1))) {
      col->block_size = 16;
      col->padding_multiple = 16;
      col->padding = tensor::Padding::Zero;
    }
    return output;
  }
  // Built by hand with the axes exchanged: the column partitions cut the second to last axis and
  // the row partitions the last. The final field of each tiling sets the walk over the tiles: for
  // 3 row and 4 column partitions the two are 1 and 4 in order 0, and 3 and 1 in order 1.
  return Layout{
      tensor::ElementOrder::amp(p.f32 ? tensor::AmpOrder::TransposedOutput : tensor::AmpOrder::TransposedLeft),
      tensor::TensorTiling{out_tiles,
                           1,
                           {AxisTiling{TensorAxis::from_end(2), out_cols, 1, 16, 16, 1, tensor::Padding::Zero,
                                       order == 1 ? out_rows : std::uint16_t{1}},
                            AxisTiling{TensorAxis::from_end(1), out_rows, 1, 1, 1, 1, tensor::Padding::Reject,
                                       order == 1 ? std::uint16_t{1} : out_cols}}},
      tensor::MemoryClass::Ipu21Interleaved};
}

// Splits the weight's and the result's columns into the grouped output's
// padded groups; false when a layout cannot take them.
bool group_columns(Layout& weight, Layout& output, const std::optional<GroupedOutputLayout>& grouped) {
  const std::uint32_t w = grouped ? grouped->column_block : 0;
  const std::uint16_t g = grouped ? grouped->groups : 0;
  if (w == 0 || g == 0) return false;
  for (Layout* l : {&weight, &output}) {
    auto* t = tiling_on(*l, TensorAxis::from_end(1));
    // The partitions must divide evenly among the groups. The first layout may already be changed
    // when the second fails, so after false both must be thrown away, as add_result does.
    if (!t || t->partitions % g != 0) return false;
    t->block_size = w;
    t->padding_multiple = w;
    t->padding_groups = g;
    t->shard_padding_multiple = 1;
    t->padding = tensor::Padding::Zero;
  }
  return true;
}

// Whether a variant is exactly the constrained family.
bool matches_constraint(const plan::OperatorPlan& v, const compile::config::GemmPlanConstraint& constraint,
                        std::size_t weight_index) {
  // select_grids compared just orientation and partition counts; the result split, block width,
  // stagings and memory class differ between the variants of a grid and are checked here.
  const auto* d = v.dispatch.get_if<plan::dispatch::BlockedGemm>();
  const auto* pr = d ? d->distribution.get_if<plan::distribution::ParallelReduction>() : nullptr;
  if (!pr) return false;
  const auto& weight = v.requirements.inputs[weight_index];
  return d->orientation == constraint.orientation && pr->row_partitions == constraint.row_partitions &&
         pr->column_partitions == constraint.column_partitions &&
         pr->inner_partitions == constraint.inner_partitions &&
         pr->result_row_partitions == constraint.result_row_partitions &&
         pr->result_column_partitions == constraint.result_column_partitions &&
         d->output_column_block == constraint.output_column_block &&
         pr->reduction_staging == constraint.reduction_staging &&
         weight.format.layout.memory_class == constraint.weight_memory_class &&
         weight.local_staging == constraint.local_weight_staging;
}

// What stays the same for every variant of one call.
struct VariantRequest {
  const plan::OperatorFamily& family;
  const Problem& p;
  const tensor::TensorShape& result_shape;
  compile::config::GemmOutputPacking packing;
  plan::GemmOrientation orientation;
  bool layout_sensitive_result;
  const compile::config::GemmPlanConstraint* constraint;
  const std::optional<GroupedOutputLayout>& grouped;
  std::span<const demand::OutputDemand> demands;
  std::size_t weight_index;  // the stored operand
};

// Builds the plan variants of the selected grids, for each: weight memory
// class, result partitioning, output tile order, weight staging and
// reduction staging, native and packed output.
class VariantBuilder {
 public:
  explicit VariantBuilder(const VariantRequest& request) : q_(request) {}

  void add_grid(const ParallelGridProxy& grid) {
    const auto g = geometry(q_.p, grid);
    if (!g) return;
    for (const auto memory : {tensor::MemoryClass::Ipu21Standard, tensor::MemoryClass::Ipu21Interleaved}) {
      // The F32 product kernel has no interleaved weight load.
      if (q_.p.f32 && memory == tensor::MemoryClass::Ipu21Interleaved) continue;
      const auto [left, right] = operand_layouts(q_.p, *g, memory);
      for (const auto& [a, b] : result_partitions(q_.p, *g, q_.layout_sensitive_result, q_.constraint)) {
        const std::uint16_t out_rows = cap16(g->r * a);
        const std::uint16_t out_cols = cap16(g->c * b);
        std::vector<int> orders{0};
        // With a single output row or column partition both tile orders come out the same, so
        // order 1 would add duplicates. Results split by the inner partitions keep order 0.
        if (a == 1 && b == 1 && out_rows != 1 && out_cols != 1) orders.push_back(1);
        for (int order : orders) add_result(grid, *g, left, right, {a, b}, order);
      }
    }
  }

  std::vector<plan::OperatorPlan> variants;
  std::size_t grouped_variants = 0;

 private:
  void add_result(const ParallelGridProxy& grid, const GridGeometry& g, const Layout& left, const Layout& right,
                  std::pair<std::uint16_t, std::uint16_t> split, int order) {
    const auto [a, b] = split;
    const std::uint16_t out_rows = cap16(g.r * a);
    const std::uint16_t out_cols = cap16(g.c * b);
    const std::uint16_t out_tiles = cap16(std::uint64_t{out_rows} * out_cols);
    // When the inner partitions also split the columns, a result shard is narrower than the column
    // partition, so the block falls back to 16.
    const std::uint16_t out_block = b >= 2 ? 16 : cap16(g.column_width);
    Layout output = result_layout(q_.p, out_block, out_tiles, out_rows, out_cols, order);
    // Row check: every output row part keeps at least two rows.
    const std::uint64_t x = q_.p.swapped ? q_.p.n : q_.p.m;
    const TensorAxis row_axis = TensorAxis::from_end(q_.p.swapped ? 1 : 2);
    Layout streamed = q_.p.swapped ? right : left;
    const AxisTiling* out_row_tiling = tiling_on(output, row_axis);
    const std::uint64_t parts_down = out_row_tiling ? out_row_tiling->partitions : g.r;
    // 7 rows make 4 pairs, so 4 partitions pass and 5 are refused.
    if (div_ceil(x, 2) < parts_down) return;
    // Block and padding are rounded up to even, 1 to 2 and 3 to 4, on the streamed operand and the
    // result alike, so that neither gets a shard border inside a pair of rows; zeros fill up an
    // odd last row.
    for (Layout* l : {&streamed, &output}) {
      if (auto* t = tiling_on(*l, row_axis)) {
        t->block_size += t->block_size % 2;
        t->padding_multiple += t->padding_multiple % 2;
        t->padding = tensor::Padding::Zero;
      }
    }
    Layout variant_left = q_.p.swapped ? left : streamed;
    Layout variant_right = q_.p.swapped ? streamed : right;
    // Runs after the rounding because it overwrites the last axis's block and padding. Unswapped,
    // the right operand is the weight; swapped, it is the streamed one. Either way its last axis
    // is n, where the output groups lie.
    if (grid.grouped && !group_columns(variant_right, output, q_.grouped)) return;
    add_plans(g, variant_left, variant_right, output, split);
  }

  void add_plans(const GridGeometry& g, const Layout& left, const Layout& right, const Layout& output,
                 std::pair<std::uint16_t, std::uint16_t> split) {
    using compile::config::GemmOutputPacking;
    std::vector<plan::LocalOperandStaging> stagings{plan::LocalOperandStaging::Direct};
    if (q_.p.swapped) stagings.push_back(plan::LocalOperandStaging::MatchRemote);
    std::vector<mid::ReductionStaging> reductions{mid::ReductionStaging::streamed(), mid::ReductionStaging::complete()};
    // A constraint fixes the reduction staging up front; the other choices are filtered afterwards
    // by matches_constraint.
    if (q_.constraint) reductions = {q_.constraint->reduction_staging};
    for (const auto staging : stagings) {
      for (const auto& reduction : reductions) {
        auto plan = catalogue::gemm_plan(
            q_.family, left, right, output,
            plan::dispatch::BlockedGemm{
                static_cast<std::uint32_t>(g.inner_elements), static_cast<std::uint32_t>(g.column_width),
                q_.orientation,
                plan::distribution::ParallelReduction{g.r16, g.c16, g.p16, split.first, split.second, reduction}});
        // Set before packing, as the packed plan starts as a copy of this one and has to inherit
        // the staging.
        plan.requirements.inputs[q_.weight_index].local_staging = staging;
        // Automatic packing is tried only with a grouped output and kept only if some demand
        // accepts the packed layout; Packed keeps it without asking.
        const bool try_packed = q_.packing == GemmOutputPacking::Packed ||
                                (q_.packing == GemmOutputPacking::Automatic && q_.grouped.has_value());
        if (try_packed) {
          if (auto packed = demand::packed_gemm_output(plan, q_.result_shape)) {
            const auto& layout = packed->requirements.output.format.layout;
            const bool wanted = q_.packing == GemmOutputPacking::Packed ||
                                std::any_of(q_.demands.begin(), q_.demands.end(),
                                            [&](const auto& d) { return d.matches(layout, q_.result_shape); });
            if (wanted) add(std::move(*packed));
          }
        }
        // Under Packed, a plan that cannot be packed yields no variant at all; otherwise the
        // native plan follows its packed twin, if there is one.
        if (q_.packing != GemmOutputPacking::Packed) add(std::move(plan));
      }
    }
  }

  void add(plan::OperatorPlan v) {
    if (has_padded_groups(v)) ++grouped_variants;
    variants.push_back(std::move(v));
  }

  const VariantRequest q_;
};

}  // namespace

std::vector<ParallelGridProxy> enumerate_parallel_grids(const plan::OperatorFamily& family, std::uint16_t tile_count,
                                                        std::span<const tensor::TensorType> operands,
                                                        plan::GemmOrientation orientation,
                                                        std::optional<GroupedOutputLayout> grouped) {
  auto p = problem(family, operands, orientation);
  if (!p) return {};
  set_grouping(*p, grouped);
  // Hands back the whole enumeration, not the frontier, after the same preparation that planning
  // uses.
  return enumerate(*p, tile_count, grouped);
}

std::vector<plan::OperatorPlan> detail::parallel_reduction_candidates(
    const plan::OperatorFamily& family, std::uint16_t tile_count, std::span<const tensor::TensorType> operands,
    const tensor::TensorShape& result_shape, const compile::config::PipelineConfig& config,
    cache::FragmentCache& cache, plan::GemmOrientation orientation, bool layout_sensitive_result,
    const compile::config::GemmPlanConstraint* constraint, std::optional<GroupedOutputLayout> grouped,
    std::span<const demand::OutputDemand> demands) {
  auto prepared = problem(family, operands, orientation);
  if (!prepared) return {};
  Problem& p = *prepared;
  set_grouping(p, grouped);
  const std::vector<ParallelGridProxy> grids = enumerate(p, tile_count, grouped);
  const std::vector<ParallelGridProxy> selected = select_grids(grids, constraint, orientation);

  const std::size_t weight_index = p.swapped ? 0 : 1;
  VariantBuilder builder({family, p, result_shape, config.gemm_output_packing, orientation, layout_sensitive_result,
                          constraint, grouped, demands, weight_index});
  for (const auto& grid : selected) builder.add_grid(grid);
  std::vector<plan::OperatorPlan>& variants = builder.variants;
  // Counted now because the variants are moved out below.
  const std::size_t generated = variants.size();

  std::vector<plan::OperatorPlan> retained;
  // With a constraint the exact family is wanted, so neither ranking nor the candidate limit
  // applies, and the list may come out empty.
  if (constraint) {
    for (auto& v : variants) {
      if (matches_constraint(v, *constraint, weight_index)) retained.push_back(std::move(v));
    }
  } else {
    retained = detail::retain(std::move(variants), operands, result_shape, cache,
                              std::max<std::size_t>(config.operator_candidate_limit, 1), demands,
                              config.capacity_baseline);
  }
  KORVEL_EVENT(Debug, kTarget, "retained parallel GEMM candidates", {"orientation", orientation},
               {"generated_grids", grids.size()}, {"proxy_frontier_grids", selected.size()},
               {"generated_variants", generated}, {"generated_grouped_variants", builder.grouped_variants},
               {"retained_grouped_variants", padded_group_count(retained)}, {"retained_variants", retained.size()});
  return retained;
}

void debug_write(std::string& out, const ParallelGridProxy& v) {
  support::DebugStruct(out, "ParallelGridProxy")
      .field("cycles", v.cycles)
      .field("exchange", v.exchange)
      .field("peak_bytes", v.peak_bytes)
      .field("idle_tiles", v.idle_tiles)
      .field("row_partitions", v.row_partitions)
      .field("column_partitions", v.column_partitions)
      .field("inner_partitions", v.inner_partitions)
      .field("column_blocks", v.column_blocks)
      .field("grouped", v.grouped)
      .finish();
}

}  // namespace zaz_ozazoda::planner::candidates
