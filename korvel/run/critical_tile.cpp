/*
 * Turns a profile into the time split of its longest-running tile, and a compute graph into the
 * fewest kernel cycles that an even spread over the tiles allows. The graph walk sends each
 * operation to a search for its kind, which tries ways of cutting the work, prices one tile's
 * block with the compiler's cycle formulas and keeps the cheapest. Repeats recurse with their
 * counts multiplied, and equal unbatched products share one cached search. The record function
 * then joins both halves: it sums the bounds times their runs and sets the measured cycles against
 * that sum. Sums and products of cycles saturate, so a huge graph gives a very large bound rather
 * than a small wrapped one.
 */
#include "korvel/run/critical_tile.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "support/arith.h"
#include "zaz-ozazoda/estimate/kernel_cycles.h"
#include "zaz-ozazoda/kernel/tile_kernel_spec.h"
#include "zaz-ozazoda/tensor/format.h"

namespace korvel::run {

namespace {

namespace graph = zaz_ozazoda::graph;
namespace tensor = zaz_ozazoda::tensor;
using ipu_package::profile::ProfileStepKind;
using support::div_ceil;
using zaz_ozazoda::estimate::primitive::Geometry;
using zaz_ozazoda::kernel::TileKernelSpec;

// Caps instead of truncating: 2^32 + 5 becomes UINT32_MAX, where a plain cast would give 5 and
// make a huge block look cheap.
std::uint32_t narrow(std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)); }

tensor::TensorType f16(std::vector<std::uint32_t> dims,
                       tensor::ElementOrder order = tensor::ElementOrder::row_major(),
                       tensor::MemoryClass memory = tensor::MemoryClass::Ipu21Standard) {
  return tensor::TensorType{tensor::TensorShape{std::move(dims)},
                            tensor::TensorFormat{tensor::Precision::f16(),
                                                 tensor::Layout{order, tensor::TensorTiling{}, memory}}};
}

// One run of `spec` on one tile writing `output` from `operands`.
std::uint64_t run_cycles(const TileKernelSpec& spec, const tensor::TensorType& output,
                         std::span<const tensor::TensorType> operands = {}) {
  return zaz_ozazoda::estimate::primitive::kernel_cycles(spec, Geometry::tensor(output), operands);
}

// One run of the product kernel on an m x inner block of rows and n columns.
std::uint64_t product_cycles(std::uint32_t m, std::uint32_t inner, std::uint32_t n, bool interleaved) {
  const tensor::TensorType output = f16({m, n});
  const tensor::TensorType operands[] = {
      f16({m, inner}, tensor::ElementOrder::amp(tensor::AmpOrder::Left)),
      f16({inner, n}, tensor::ElementOrder::row_major(),
          interleaved ? tensor::MemoryClass::Ipu21Interleaved : tensor::MemoryClass::Ipu21Standard)};
  // The load mode set here must match the memory class given to the right operand above, since
  // both describe the same weights to the cycle formula.
  TileKernelSpec::Gemm gemm;
  gemm.multiply = tensor::Precision::f16();
  gemm.weights = interleaved ? zaz_ozazoda::kernel::GemmWeightLoad::Interleaved
                             : zaz_ozazoda::kernel::GemmWeightLoad::Standard;
  gemm.inner_block = inner;
  gemm.output_columns = n;
  return run_cycles(gemm, output, operands);
}

// Summing `partials` partial results of `elements` elements on one tile.
std::uint64_t sum_cycles(std::uint64_t elements, std::uint32_t partials) {
  // A block with a single partial result is already final, so a product whose inner dimension is
  // not split pays nothing here.
  if (partials < 2) return 0;
  // The partial count is capped before the 16-bit cast, as 65536 would otherwise wrap to 0.
  return run_cycles(TileKernelSpec::ReductionSum{static_cast<std::uint16_t>(std::min<std::uint32_t>(partials, 0xffff))},
                    f16({narrow(elements)}));
}

// The row parts of an even split of `rows` over at most `tiles` tiles, and
// the rows of each part.
std::pair<std::uint32_t, std::uint32_t> row_split(std::uint64_t rows, std::uint32_t tiles) {
  // Zero tiles count as one, but zero rows would give zero parts and a division by zero below, so
  // callers reject empty shapes first. Ten rows over four tiles give four parts of at most three
  // rows; the bound prices the fullest part.
  const auto parts = static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, std::max<std::uint32_t>(tiles, 1)));
  return {parts, narrow(div_ceil(rows, parts))};
}

// Rounds up to a multiple of 16: 20 becomes 32, and 32 stays 32.
std::uint32_t round16(std::uint32_t v) { return narrow(div_ceil(v, 16) * 16); }

// Starts with one run and no weight memory; the graph walk later overwrites the run count with the
// enclosing repeats' product.
OperationBound entry(std::string kind, std::uint64_t cycles, std::string split, std::string tile) {
  return OperationBound{std::move(kind), cycles, 1, std::move(split), std::move(tile), "-"};
}

// The bound of an operation `calls` times over on every tile (more groups
// than tiles), and of its entries.
void repeat_calls(std::vector<OperationBound>& bounds, std::uint64_t calls) {
  // Zero or one call leaves the entries as they are. Otherwise the calls go into the cycles and
  // not into the run count, which is kept for repeats of the graph.
  if (calls <= 1) return;
  for (auto& b : bounds) b.cycles = support::sat_mul(b.cycles, calls);
}

}  // namespace

std::optional<CriticalTileSplit> critical_tile_split(const ipu_package::profile::ProfileReport& report) {
  std::optional<CriticalTileSplit> critical;
  for (const auto& tile : report.tiles) {
    // The span below reads the first and last sample, so an empty list must be skipped before
    // that.
    if (tile.samples.empty()) continue;
    CriticalTileSplit split;
    split.tile = tile.tile;
    // Unsigned differences: a counter that wrapped once still gives the duration.
    split.span = static_cast<std::uint32_t>(tile.samples.back().end_cycle - tile.samples.front().start_cycle);
    for (const auto& sample : tile.samples) {
      // The subtraction is reduced modulo 2^32: a start of 0xfffffff0 and an end of 0x10 give 32
      // cycles. Time between two samples counts in the span but in none of the four kinds, so
      // their sum can be less than the span.
      const std::uint32_t cycles = sample.end_cycle - sample.start_cycle;
      switch (sample.step.kind) {
        case ProfileStepKind::Compute: split.compute += cycles; break;
        case ProfileStepKind::Exchange: split.exchange += cycles; break;
        case ProfileStepKind::Sync: split.sync += cycles; break;
        case ProfileStepKind::Idle: split.idle += cycles; break;
      }
    }
    if (!critical || split.span > critical->span) critical = split;
  }
  return critical;
}

// Tries each count of inner parts and column parts, gives the tiles that remain to the rows, and
// prices both weight memories. With no zero argument the unsplit case is always priced, so a
// result is certain; the attention bound relies on this when it dereferences without a check.
std::optional<EvenSplitBound> even_split_gemm_bound(std::uint32_t rows, std::uint32_t inner, std::uint32_t columns,
                                                    std::uint16_t tiles) {
  if (rows == 0 || inner == 0 || columns == 0 || tiles == 0) return std::nullopt;
  std::optional<EvenSplitBound> best;
  // Keeping the inner parts within the tile count leaves at least one tile for each of them, so
  // the divisions below never yield zero.
  const std::uint32_t most_inner = std::min<std::uint32_t>(tiles, inner);
  for (std::uint32_t s = 1; s <= most_inner; ++s) {
    const std::uint32_t per_inner = tiles / s;
    // The largest inner block decides the time. With inner 10, four parts give blocks of 3 and all
    // four are needed; six parts give blocks of 2, which five parts already cover, so six is
    // skipped.
    const auto k = static_cast<std::uint32_t>(div_ceil(inner, s));
    // Parts beyond what the inner dimension fills leave a tile without work.
    if (s > 1 && div_ceil(inner, k) < s) continue;
    const std::uint32_t most_columns = std::min<std::uint32_t>(per_inner, columns);
    for (std::uint32_t c = 1; c <= most_columns; ++c) {
      // Rows take whatever the column parts leave, rounded down: 100 tiles with one inner part and
      // three column parts give up to 33 row parts, and one tile stays idle.
      const std::uint32_t r = std::min<std::uint32_t>(rows, per_inner / c);
      const auto m = static_cast<std::uint32_t>(div_ceil(rows, r));
      // A block of 10 x 8 with four inner parts has 80 elements, so each of its four tiles sums 20
      // elements from four partials.
      const auto n = static_cast<std::uint32_t>(div_ceil(columns, c));
      // The s tiles of one block each sum an equal share of it.
      const std::uint64_t sum = sum_cycles(div_ceil(std::uint64_t{m} * n, s), s);
      // The sum does not depend on the weight memory, so it is computed once outside this loop.
      // Standard memory comes first and only a strictly lower cost replaces the best, so a tie
      // keeps standard.
      for (const bool interleaved : {false, true}) {
        const std::uint64_t cycles = support::sat_add(product_cycles(m, k, n, interleaved), sum);
        if (!best || cycles < best->cycles) best = EvenSplitBound{cycles, r, c, m, n, interleaved, s, sum};
      }
    }
  }
  return best;
}

OperationBound product_bound(const EvenSplitBound& b) {
  std::string split = fmt::format("{}x{}", b.row_parts, b.column_parts);
  // The third factor appears only for a split inner dimension: four row parts and two column parts
  // read "4x2", and with three inner parts "4x2x3".
  if (b.inner_parts > 1) split += fmt::format("x{}", b.inner_parts);
  return OperationBound{"gemm",
                        b.cycles,
                        1,
                        std::move(split),
                        fmt::format("{}x{}", b.tile_rows, b.tile_columns),
                        b.interleaved ? "interleaved" : "standard"};
}

std::optional<OperationBound> add_bound(std::uint64_t rows, std::uint32_t width, AddOperand operand,
                                        std::uint16_t tiles) {
  if (rows == 0 || width == 0 || tiles == 0) return std::nullopt;
  std::optional<OperationBound> best;
  // Column parts stop at the tile count, so each part has at least one tile for its rows. For 10
  // rows of width 64 on 8 tiles, two column parts leave four tiles each, giving a 4x2 split with
  // blocks of 3x32.
  for (std::uint32_t c = 1; c <= std::min<std::uint32_t>(tiles, width); ++c) {
    const auto [r, m] = row_split(rows, tiles / c);
    const auto n = static_cast<std::uint32_t>(div_ceil(width, c));
    const tensor::TensorType output = f16({m, n});
    // A repeated row is cut along the columns with the output, so a tile holds only its own n
    // elements of it; a repeated single element is not cut.
    const tensor::TensorType other = operand == AddOperand::Whole ? output
                                     : operand == AddOperand::Row ? f16({1, n})
                                                                  : f16({1, 1});
    const tensor::TensorType operands[] = {output, other};
    const std::uint64_t cycles = run_cycles(TileKernelSpec::Add{}, output, operands);
    // Only a strict improvement replaces the best, so among equal costs the split with the fewest
    // column parts is reported.
    if (!best || cycles < best->cycles)
      best = entry("add", cycles, fmt::format("{}x{}", r, c), fmt::format("{}x{}", m, n));
  }
  return best;
}

std::optional<OperationBound> gelu_bound(std::uint64_t elements, std::uint16_t tiles) {
  if (elements == 0 || tiles == 0) return std::nullopt;
  // Each tile's share, or that share rounded up to whole 16-element blocks,
  // which the kernel takes faster.
  const std::uint64_t share = div_ceil(elements, tiles);
  std::optional<OperationBound> best;
  // For 1000 elements on 100 tiles the candidates are 10 and 16 elements. If 16 is cheaper, the
  // split is reported as 63, the number of tiles that such blocks fill. On a tie the plain share
  // stays.
  for (const std::uint64_t e : {share, div_ceil(share, 16) * 16}) {
    const std::uint64_t cycles = run_cycles(TileKernelSpec::Gelu{}, f16({narrow(e)}));
    if (!best || cycles < best->cycles)
      best = entry("gelu", cycles, fmt::format("{}", div_ceil(elements, e)), fmt::format("{}", e));
  }
  return best;
}

// Whole rows per tile are the starting point, valid for each non-empty shape; cutting rows into
// parts must then beat that cost to be chosen.
std::optional<OperationBound> layer_norm_bound(std::uint64_t rows, std::uint32_t width, std::uint16_t tiles) {
  if (rows == 0 || width == 0 || tiles == 0) return std::nullopt;
  const auto [whole_parts, whole_rows] = row_split(rows, tiles);
  OperationBound best = entry("layernorm", run_cycles(TileKernelSpec::LayerNorm{}, f16({whole_rows, width})),
                              fmt::format("{}x1", whole_parts), fmt::format("{}x{}", whole_rows, width));
  // Row statistics: each of p parts of a row sums its share, then every part
  // normalises its share from all p partial statistics.
  for (std::uint32_t p = 2; p <= std::min<std::uint32_t>(tiles, width / 4); ++p) {
    // Only cuts whose share is a multiple of four columns are priced. Width 96 allows three parts
    // of 32, but not five, since 96 is not a multiple of 20.
    if (width % (4 * p) != 0) continue;
    const auto [r, m] = row_split(rows, tiles / p);
    const std::uint32_t w = width / p;
    const tensor::TensorType share = f16({m, w});
    const tensor::TensorType moments[] = {share};
    // The two kernels run one after the other on the same tile, so their cycles add. The first
    // writes two values per row; the second is told how many parts it has to combine. That count
    // is at most the tile count, so it fits 16 bits.
    const std::uint64_t cycles =
        support::sat_add(run_cycles(TileKernelSpec::LayerNormMoments{}, f16({m, 2}), moments),
                         run_cycles(TileKernelSpec::LayerNormApply{static_cast<std::uint16_t>(p)}, share));
    if (cycles < best.cycles)
      best = entry("layernorm", cycles, fmt::format("{}x{}", r, p), fmt::format("{}x{}", m, w));
  }
  return best;
}

std::vector<OperationBound> attention_bounds(const AttentionShape& a, std::uint16_t tiles) {
  if (a.groups == 0 || a.queries == 0 || a.keys == 0 || a.head == 0 || a.value == 0 || tiles == 0) return {};
  // Every group on tiles of its own; more groups than tiles run one after
  // another on each.
  const std::uint32_t group_parts = std::min<std::uint32_t>(a.groups, tiles);
  // Twelve groups on eight tiles make two rounds with one tile per group. Three groups on 16 tiles
  // make one round with five tiles each, and the last tile is unused.
  const std::uint64_t calls = div_ceil(a.groups, group_parts);
  // Never zero, because the group parts do not exceed the tiles; the product search needs that to
  // return a value.
  const auto per_group = static_cast<std::uint16_t>(tiles / group_parts);
  const auto [row_parts, rows] = row_split(a.queries, per_group);
  const auto grouped = [&](std::string kind, std::uint64_t cycles, const std::string& split, std::string tile) {
    return entry(std::move(kind), cycles, fmt::format("{}x{}", group_parts, split), std::move(tile));
  };
  const auto product = [&](std::string kind, std::uint32_t m, std::uint32_t k, std::uint32_t n) {
    // Each dimension passed in was checked to be non-zero above, so the search has a result and
    // can be dereferenced at once.
    OperationBound b = product_bound(*even_split_gemm_bound(m, k, n, per_group));
    b.kind = std::move(kind);
    b.split = fmt::format("{}x{}", group_parts, b.split);
    return b;
  };

  std::vector<OperationBound> split;
  split.push_back(product("qk", a.queries, a.head, a.keys));
  // The softmax normalises whole rows of scores, stored 16 columns at a time.
  const std::uint32_t padded_keys = round16(a.keys);
  // The cost is taken on the padded row, while the tile text shows the real key count: 20 keys are
  // priced as 32 columns but listed as 20.
  split.push_back(grouped("softmax",
                          run_cycles(TileKernelSpec::AttentionSoftmax{a.head, a.keys, padded_keys},
                                     f16({rows, padded_keys})),
                          fmt::format("{}", row_parts), fmt::format("{}x{}", rows, a.keys)));
  // Here the keys are the inner dimension, so splitting it means summing partial outputs; that sum
  // is already within the product's cycles.
  split.push_back(product("pv", a.queries, a.keys, a.value));
  split.push_back(grouped("merge",
                          run_cycles(TileKernelSpec::AttentionMerge{a.value, round16(a.value), true, true},
                                     f16({rows, a.value})),
                          fmt::format("{}", row_parts), fmt::format("{}x{}", rows, a.value)));
  // Applied to the split steps and to the fused kernel alike, so the comparison at the end sets
  // full costs against full costs.
  repeat_calls(split, calls);

  // The fused kernel runs a tile's query rows over every key at once.
  const tensor::TensorType flash_operands[] = {f16({rows, a.head}), f16({a.keys, a.head}), f16({a.keys, a.value})};
  std::vector<OperationBound> fused{grouped(
      "flash",
      run_cycles(TileKernelSpec::FlashAttention{}, f16({rows, a.value}), flash_operands),
      fmt::format("{}", row_parts), fmt::format("{}x{}", rows, a.keys))};
  repeat_calls(fused, calls);

  const auto total = [](const std::vector<OperationBound>& bounds) {
    std::uint64_t sum = 0;
    for (const auto& b : bounds) sum = support::sat_add(sum, b.cycles);
    return sum;
  };
  // The fused kernel must be strictly cheaper; on a tie the four separate steps are reported.
  return total(fused) < total(split) ? fused : split;
}

namespace {

using ShapeOf = std::function<const tensor::TensorShape*(graph::ValueId)>;

// The shapes a repeat's body reads; the repeat must outlive the lookup.
ShapeOf body_shapes(const graph::Repeat& repeat) {
  // Captures the body's shape map by reference, without a copy. An id that is not in it gives
  // null, which makes the bound walk fail and the operation count skip.
  return [&shapes = repeat.body.value_shapes](graph::ValueId v) -> const tensor::TensorShape* {
    const auto it = shapes.find(v);
    return it == shapes.end() ? nullptr : &it->second;
  };
}

std::uint64_t leading(const tensor::TensorShape& s, std::size_t trailing) {
  std::uint64_t p = 1;
  // The trailing count is added to the index rather than subtracted from the rank, which would
  // wrap for a small rank. Shape 2x3x4x5 with two trailing dimensions gives 6; a rank of two or
  // less gives 1.
  for (std::size_t i = 0; i + trailing < s.rank(); ++i) p *= s.dims[i];
  return p;
}

// A product's batch, rows, inner and columns; the batch is 1 when the right
// operand is shared by every batch, whose rows then stack.
struct ProductShape {
  std::uint64_t batch = 1;
  std::uint64_t rows = 0;
  std::uint32_t inner = 0;
  std::uint32_t columns = 0;
};

// Both operands need at least two dimensions, as the last two are read by counting from the end,
// where 1 is the last. A transposed operand swaps which of them is the inner one.
ProductShape product_shape(const graph::GemmOptions& o, const tensor::TensorShape& a, const tensor::TensorShape& b) {
  const auto end = [](const tensor::TensorShape& s, std::size_t k) { return s.dims[s.rank() - k]; };
  ProductShape p;
  const std::uint32_t rows = o.transpose_left ? end(a, 1) : end(a, 2);
  p.inner = o.transpose_left ? end(a, 2) : end(a, 1);
  p.columns = o.transpose_right ? end(b, 2) : end(b, 1);
  // A left operand of 8x128x64 with a right one of 64x32 stacks into a single product of 1024
  // rows. With a right operand of 8x64x32 it stays a batch of eight products of 128 rows.
  if (leading(b, 2) == 1) {
    p.rows = leading(a, 2) * rows;
  } else {
    // The larger leading product wins, so a left operand without batch dimensions still counts
    // once for each batch of the right one.
    p.batch = std::max(leading(a, 2), leading(b, 2));
    p.rows = rows;
  }
  return p;
}

// Collects the entries in graph order and keeps the product cache across nested bodies. The tile
// count is fixed for the object's life, which is why the cache key can leave it out.
class BoundWalk {
 public:
  explicit BoundWalk(std::uint16_t tiles) : tiles_(tiles) {}

  // Stops at the first operation that cannot be bounded. Entries gathered up to then stay in the
  // object, so after false they are an incomplete list and must not be taken.
  bool walk(const std::vector<graph::Operation>& operations, const ShapeOf& shape_of, std::uint32_t runs) {
    for (const graph::Operation& op : operations) {
      if (const auto* repeat = std::get_if<graph::Repeat>(&op.kind)) {
        // A body's ids are looked up in the body's own shapes, not the outer ones. Counts multiply
        // through nesting: a repeat of 4 inside a repeat of 3 gives 12 runs, formed in 64 bits and
        // then capped.
        if (!walk(repeat->body.operations, body_shapes(*repeat), narrow(std::uint64_t{runs} * repeat->count)))
          return false;
        continue;
      }
      std::vector<const tensor::TensorShape*> in;
      for (graph::ValueId v : op.inputs) in.push_back(shape_of(v));
      const tensor::TensorShape* out = op.results.empty() ? nullptr : shape_of(op.results.front());
      if (out == nullptr || std::ranges::find(in, nullptr) != in.end()) return false;
      // An empty list is ambiguous: a view or slice costs nothing and is passed over, while for
      // other kinds it means no bound exists, and one missing cost would make the total too low.
      std::vector<OperationBound> found = bound(op.kind, in, *out);
      if (found.empty() && !std::holds_alternative<tensor::AxisFactorView>(op.kind) &&
          !std::holds_alternative<graph::AxisSlice>(op.kind))
        return false;
      for (auto& b : found) {
        b.runs = runs;
        bounds_.push_back(std::move(b));
      }
    }
    return true;
  }

  // Moves the entries out, so it is meant to be called once, after a successful walk.
  std::vector<OperationBound> take() { return std::move(bounds_); }

 private:
  std::vector<OperationBound> bound(const graph::OperationKind& kind,
                                    const std::vector<const tensor::TensorShape*>& in,
                                    const tensor::TensorShape& out) {
    const auto one = [](std::optional<OperationBound> b) {
      return b ? std::vector<OperationBound>{std::move(*b)} : std::vector<OperationBound>{};
    };
    // A scalar is treated as one row of one element. A zero width gives zero rows instead of a
    // division by zero, and the row-based searches then refuse the shape.
    const std::uint32_t width = out.rank() == 0 ? 1 : out.dims.back();
    const std::uint64_t rows = width == 0 ? 0 : out.elements() / width;
    if (const auto* options = std::get_if<graph::GemmOptions>(&kind)) {
      const ProductShape p = product_shape(*options, *in[0], *in[1]);
      // Refused rather than capped, because a capped row count would give a bound for a different
      // product.
      if (p.rows > UINT32_MAX || p.batch > UINT32_MAX) return {};
      if (p.batch > 1) {
        // Independent products: grouped as the attention's are.
        const std::uint32_t parts = narrow(std::min<std::uint64_t>(p.batch, tiles_));
        const auto b = even_split_gemm_bound(narrow(p.rows), p.inner, p.columns,
                                             static_cast<std::uint16_t>(tiles_ / parts));
        if (!b) return {};
        OperationBound e = product_bound(*b);
        e.split = fmt::format("{}x{}", parts, e.split);
        e.cycles = support::sat_mul(e.cycles, div_ceil(p.batch, parts));
        return {std::move(e)};
      }
      const auto key = std::tuple(narrow(p.rows), p.inner, p.columns);
      // The search is the costly step and layers often repeat a shape, so its result is stored by
      // dimensions. An empty result is stored too, and is not searched for again.
      auto cached = products_.find(key);
      if (cached == products_.end())
        cached = products_.emplace(key, even_split_gemm_bound(narrow(p.rows), p.inner, p.columns, tiles_)).first;
      if (!cached->second) return {};
      return {product_bound(*cached->second)};
    }
    if (std::holds_alternative<graph::Gelu>(kind)) return one(gelu_bound(out.elements(), tiles_));
    if (std::holds_alternative<graph::LayerNorm>(kind)) return one(layer_norm_bound(rows, width, tiles_));
    if (std::holds_alternative<graph::Add>(kind)) {
      // The smaller operand decides whether one row or one element repeats.
      const std::uint64_t smaller = std::min(in[0]->elements(), in[1]->elements());
      // The order matters. For a 10x64 output, 640 elements are a whole operand, 1 a single
      // element and 64 a row. For a 1x64 output, 64 matches the whole operand first. Other sizes,
      // such as a column of 10, are priced as whole.
      const AddOperand operand = smaller == out.elements() ? AddOperand::Whole
                                 : smaller == 1            ? AddOperand::Element
                                 : smaller == width        ? AddOperand::Row
                                                           : AddOperand::Whole;
      return one(add_bound(rows, width, operand, tiles_));
    }
    if (std::holds_alternative<graph::AttentionOptions>(kind)) {
      const auto end = [](const tensor::TensorShape* s, std::size_t k) { return s->dims[s->rank() - k]; };
      // All dimensions before the last two count as independent heads: an output of 2x12x128x64
      // has 24 groups.
      const std::uint64_t groups = leading(out, 2);
      if (groups > UINT32_MAX) return {};
      // Queries and head width come from the first input, the key count from the second and the
      // value width from the third.
      return attention_bounds(AttentionShape{narrow(groups), end(in[0], 2), end(in[1], 2), end(in[0], 1),
                                             end(in[2], 1)},
                              tiles_);
    }
    // Other kinds have no kernel search here; the walk decides whether that is acceptable.
    return {};
  }

  std::uint16_t tiles_;
  std::vector<OperationBound> bounds_;
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, std::optional<EvenSplitBound>> products_;
};

// Holds a reference to the graph, so the lookup must not outlive it.
ShapeOf top_level(const graph::ComputeGraph& g) {
  return [&g](graph::ValueId v) { return g.value_shape(v); };
}

// Unlike the bound walk, this skips an operation whose shapes are missing and goes on, so its
// result can be a partial count. Repeats scale the body's total, and doubles avoid integer
// overflow in the sum.
double flops(const std::vector<graph::Operation>& operations, const ShapeOf& shape_of) {
  double total = 0;
  for (const graph::Operation& op : operations) {
    if (const auto* repeat = std::get_if<graph::Repeat>(&op.kind)) {
      total += static_cast<double>(repeat->count) * flops(repeat->body.operations, body_shapes(*repeat));
      continue;
    }
    const tensor::TensorShape* out = op.results.empty() ? nullptr : shape_of(op.results.front());
    if (out == nullptr || out->rank() < 2) continue;
    if (const auto* options = std::get_if<graph::GemmOptions>(&op.kind)) {
      const tensor::TensorShape* left = shape_of(op.inputs.at(0));
      if (left == nullptr) continue;
      const std::uint32_t inner = options->transpose_left ? left->dims[left->rank() - 2] : left->dims.back();
      // The output's element count already includes a batch. A 128x32 result with inner 64 gives 2
      // * 4096 * 64 = 524288 operations.
      total += 2.0 * static_cast<double>(out->elements()) * inner;
    } else if (std::holds_alternative<graph::AttentionOptions>(op.kind)) {
      const tensor::TensorShape* query = shape_of(op.inputs.at(0));
      const tensor::TensorShape* key = shape_of(op.inputs.at(1));
      if (query == nullptr || key == nullptr) continue;
      // Scores over every key, then the value rows weighted by them.
      const double scores = static_cast<double>(leading(*out, 1)) * key->dims[key->rank() - 2];
      // Each score costs a multiply-add per head column and one per value column. Twelve heads of
      // 128 queries over 128 keys have 196608 scores; with both widths 64 that is 256 operations
      // each, 50331648 in all.
      total += 2.0 * scores * (static_cast<double>(query->dims.back()) + out->dims.back());
    }
  }
  return total;
}

}  // namespace

std::optional<std::vector<OperationBound>> graph_kernel_bounds(const graph::ComputeGraph& g, std::uint16_t tiles) {
  if (tiles == 0) return std::nullopt;
  BoundWalk walk(tiles);
  // On failure the partial list is dropped with the walk, so a caller gets the full set of bounds
  // or none.
  if (!walk.walk(g.operations(), top_level(g), 1)) return std::nullopt;
  return walk.take();
}

double graph_flops(const graph::ComputeGraph& g) { return flops(g.operations(), top_level(g)); }

std::string critical_tile_record(const CriticalTileSplit& split, std::span<const OperationBound> bounds,
                                 std::uint32_t cycles) {
  std::uint64_t bound = 0;
  std::vector<std::string> splits;
  std::vector<std::string> tiles;
  std::vector<std::string> weights;
  for (const OperationBound& b : bounds) {
    // An entry's cycles are for one run, so the repeat count is applied here; leaving it out would
    // understate a repeated layer.
    bound = support::sat_add(bound, support::sat_mul(b.cycles, b.runs));
    // Twelve runs of a 4x2 product are listed as "12*gemm:4x2", while a single run has no prefix.
    const std::string runs = b.runs > 1 ? fmt::format("{}*", b.runs) : "";
    splits.push_back(fmt::format("{}{}:{}", runs, b.kind, b.split));
    tiles.push_back(b.tile);
    weights.push_back(b.weights);
  }
  // With no entries the bound is 0, and the ratio is printed as 0.00 instead of dividing by zero.
  // A run of 3000 cycles against a bound of 2000 prints 1.50.
  const double ratio = bound == 0 ? 0.0 : static_cast<double>(cycles) / static_cast<double>(bound);
  return fmt::format(
      "criticalTile={} criticalTileSpan={} computeCycles={} exchangeCycles={} syncCycles={} idleCycles={} "
      "kernelBoundCycles={} kernelBoundSplit={} kernelBoundTile={} kernelBoundWeights={} kernelBoundRatio={:.2f}\n",
      split.tile, split.span, split.compute, split.exchange, split.sync, split.idle, bound,
      fmt::join(splits, "+"), fmt::join(tiles, "+"), fmt::join(weights, "+"), ratio);
}

}  // namespace korvel::run
