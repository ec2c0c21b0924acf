/*
 * Estimates the cycles of one tile kernel from its spec and the shapes of its output and operands.
 * Both kernel_cycles overloads gather the operand count and up to three operands into Inputs, then
 * call estimate(), which derives the shared output quantities and picks the formula for the spec's
 * alternative. Casts and most rearrangements end in the functions of the cycles namespace. The
 * formulas lean on saturating arithmetic so that huge shapes do not wrap to small costs, and
 * several return kSaturated when an operand or shape they need is absent.
 */
#include "zaz-ozazoda/estimate/kernel_cycles.h"

#include <algorithm>
#include <array>
#include <optional>
#include <type_traits>
#include <variant>

#include "support/arith.h"
#include "zaz-ozazoda/kernel/cost.h"

// The names both the cast and the kernel formulas below use.
namespace zaz_ozazoda::estimate {
namespace {
using support::div_ceil;
using support::kSaturated;
using support::sat_add;
using support::sat_mul;
using support::sat_sub;
using zaz_ozazoda::tensor::AmpOrder;
using zaz_ozazoda::tensor::BlockMajorOrder;
using zaz_ozazoda::tensor::ElementOrder;
using zaz_ozazoda::tensor::MemoryClass;
using Kind = zaz_ozazoda::tensor::Precision::Kind;
}  // namespace
}  // namespace zaz_ozazoda::estimate

namespace zaz_ozazoda::estimate::cycles {

// Only the F16 to F8F143 cast looks at group, where 0 selects the ungrouped formula; other casts
// depend on the element count and precisions alone.
std::uint64_t cast_cycles(const zaz_ozazoda::tensor::Precision& from, const zaz_ozazoda::tensor::Precision& to,
                          std::uint64_t elements, std::uint64_t group) {
  const std::uint64_t e = elements;
  if (from.kind() == Kind::F16 && to.kind() == Kind::F8F143) {
    // Returning here also keeps the divisor in the next step above zero.
    if (group == 0) return sat_add(sat_mul(24, div_ceil(e, 48)), 330);
    const std::uint64_t h = div_ceil(e, sat_mul(32, group));
    // With 3072 elements and group 16, h is 3072 / 512 = 6, so this form gives 1 * (1152 + 120) +
    // 330 = 1602. At h = 5 the form below applies instead and gives 5 * (72 * 3 + 120) + 330 =
    // 2010. The plain arithmetic cannot overflow because group is at most 32 here.
    if (group <= 32 && h > 5) return sat_add(sat_mul(div_ceil(h, 6), 72 * group + 120), 330);
    return sat_add(sat_mul(h, sat_add(sat_mul(72, div_ceil(group, 6)), 120)), 330);
  }
  if (from.kind() == Kind::F32 && to.kind() == Kind::F16) return sat_add(sat_mul(48, div_ceil(e, 12)), 330);
  // Charges for bytes read plus bytes written, eight per cycle: 100 elements from F16 to F32 are
  // 600 bytes, so 75 + 11 = 86.
  return sat_add(div_ceil(sat_mul(e, from.element_bytes() + to.element_bytes()), 8), 11);
}

// Costs packing by the order of the geometry's format, while the element count comes from the
// caller. Row-major output needs no packing and costs 0; orders without a cheaper form pay 10
// cycles per element.
std::uint64_t pack_geometry_cycles(const primitive::Geometry& geometry, std::uint64_t elements) {
  const std::uint64_t e = elements;
  const std::uint64_t element_by_element = sat_add(sat_mul(10, e), 11);
  const ElementOrder& order = geometry.format().layout.order;
  switch (order.kind()) {
    case ElementOrder::Kind::RowMajor:
      return 0;
    case ElementOrder::Kind::Amp:
      switch (*order.amp_order()) {
        case AmpOrder::Left: return sat_add(e, 11);
        case AmpOrder::TransposedRight: return sat_add(sat_mul(3, e), 11);
        default: return element_by_element;
      }
    case ElementOrder::Kind::BlockMajor: {
      const BlockMajorOrder block = *order.block_major_order();
      if (block.kind == BlockMajorOrder::Kind::TransposedMatrix) return element_by_element;
      // Coefficient panels need whole 16-row groups (a zero row block has no
      // panels at all) and a nonempty last axis to cut into them.
      const std::uint64_t rb = block.row_block;
      const auto rows = geometry.trailing_dimension(1);
      const auto width = geometry.trailing_dimension(0);
      const bool panels = rb >= 16 && rb % 16 == 0 && block.column_block == 16 && rows && *rows <= rb && width &&
                          *width > 0 && *width % 4 == 0;
      if (!panels) return element_by_element;
      // The width is rounded up to whole 16-column blocks. A row block of 32 and width 40 give 32
      // * 3 * 16 = 1536 elements per panel, so 3000 elements take 2 panels. The panels test has
      // already ruled out a zero divisor.
      const std::uint64_t panel_elements = sat_mul(sat_mul(rb, div_ceil(*width, 16)), 16);
      return kernel::cost::f16_coefficient_pack_cycles(div_ceil(e, panel_elements), block.row_block, *width);
    }
  }
  return element_by_element;
}

}  // namespace zaz_ozazoda::estimate::cycles

namespace zaz_ozazoda::estimate::primitive {

using kernel::TileKernelSpec;
using kernel::cost::f16_packed_gemm_cycles;
using kernel::cost::fp8_elementwise_cycles;
using kernel::cost::gelu_row_cycles;
using kernel::cost::softmax_output_cycles;

namespace {

// What the formulas read of the operands: how many there are and the first
// three (no formula looks further), held without allocating.
struct Inputs {
  // The true operand count, which may exceed the three held; flash_attention relies on it to
  // refuse a fourth operand.
  std::size_t count = 0;
  std::array<std::optional<Geometry>, 3> first;

  // Returns null both past the array and for an operand that was not passed, so callers test one
  // condition.
  const Geometry* at(std::size_t k) const { return k < first.size() && first[k] ? &*first[k] : nullptr; }
};

// The quantities of the output every formula starts from.
struct Output {
  const Geometry& geometry;
  std::uint64_t elements;  // E
  std::uint64_t rows;      // R: all dimensions but the last
  std::uint64_t last;      // d: 0 for rank 0
  Kind precision;
  const ElementOrder& order;

  // A 4x8x16 output has 512 elements, 32 rows and last 16. Ranks 0 and 1 count as one row. If only
  // the last dimension is 0, rows stays positive while elements is 0, which the formulas dividing
  // by either must allow for.
  explicit Output(const Geometry& g)
      : geometry(g),
        elements(g.elements()),
        rows(g.rank() >= 2 ? g.leading_product(g.rank() - 1) : 1),
        last(g.trailing_dimension(0).value_or(0)),
        precision(g.format().precision.kind()),
        order(g.format().layout.order) {}

  // False for orders that are not AMP, since an empty optional never equals a value.
  bool amp(AmpOrder which) const { return order.amp_order() == which; }
};

std::uint64_t last_dimension(const Geometry& g) { return g.trailing_dimension(0).value_or(0); }

// Rows of an operand: its elements over its last dimension (none without width).
std::uint64_t operand_rows(const Geometry& g) {
  const std::uint64_t width = last_dimension(g);
  return width == 0 ? 0 : g.elements() / width;
}

std::uint64_t element_by_element(std::uint64_t per_element, std::uint64_t elements) {
  return sat_add(sat_mul(per_element, elements), 11);
}

// Sizes come from the first operand, not the output; the output only contributes its order. Bias
// GELU on 4 rows of 384 in left order costs 4 * (1104 * 2 + 210) + 330 = 10002.
std::uint64_t fp8_elementwise(const TileKernelSpec& spec, const Output& out, const Inputs& in) {
  const Geometry* input = in.at(0);
  if (input == nullptr) return kSaturated;
  const std::uint64_t width = last_dimension(*input);
  const std::uint64_t rows = operand_rows(*input);
  const bool amp_left = out.amp(AmpOrder::Left);
  if (spec.is<TileKernelSpec::BiasGelu>()) {
    const std::uint64_t per_row = sat_add(sat_mul(1104, div_ceil(width, 192)), amp_left ? 210 : 198);
    return sat_add(sat_mul(rows, per_row), 330);
  }
  // estimate() sends only Gelu, BiasGelu and LayerNorm here, so a false flag means layer norm.
  return fp8_elementwise_cycles(spec.is<TileKernelSpec::Gelu>(), rows, width, amp_left);
}

std::uint64_t gemm(const TileKernelSpec::Gemm& spec, const Output& out, const Inputs& in) {
  // The output column axis: second from last in the orders that store
  // columns outermost.
  const auto block = out.order.block_major_order();
  const bool columns_outer = (block && block->kind == BlockMajorOrder::Kind::Matrix) ||
                             out.amp(AmpOrder::TransposedLeft) || out.amp(AmpOrder::TransposedOutput);
  const std::size_t from_end = columns_outer ? 2 : 1;
  const std::size_t rank = out.geometry.rank();
  // The column count comes from the spec, so this axis is left out of m. For a 2x32x64 output, m
  // is 2 * 64 = 128 with columns outermost and 2 * 32 = 64 otherwise. A rank too small for the
  // chosen axis falls back to axis 0.
  const std::size_t column_axis = rank >= from_end ? rank - from_end : 0;
  std::uint64_t m = 1;
  for (std::size_t i = 0; i < rank; ++i) {
    if (i != column_axis) m = sat_mul(m, out.geometry.dimension(i));
  }
  const Kind multiply = spec.multiply.kind();
  // F8F143 halves the inner size, rounding up, before it is split into passes of 16.
  const std::uint64_t k = multiply == Kind::F8F143 ? div_ceil(spec.inner_block, 2) : spec.inner_block;
  const std::uint64_t n = spec.output_columns;
  const Geometry* weights = in.count >= 2 ? in.at(1) : nullptr;
  const bool interleaved =
      weights != nullptr && weights->format().layout.memory_class == MemoryClass::Ipu21Interleaved;
  const std::uint64_t inner_passes = div_ceil(k, 16);
  const std::uint64_t column_passes = div_ceil(n, 16);

  // The order of these tests matters: grouped F16 output is costed by the packed formula, and F32
  // is settled before the interleaved test, so interleaved weights do not change an F32 cost.
  if (multiply == Kind::F16 && out.order.gemm_output_group()) return f16_packed_gemm_cycles(m, k, n, interleaved);
  if (multiply == Kind::F32) {
    const std::uint64_t per_pass =
        sat_add(div_ceil(sat_mul(2126, column_passes), 4), div_ceil(sat_mul(n, sat_mul(4, m)), 4));
    return sat_add(sat_mul(inner_passes, per_pass), 294);
  }
  // With m = 32, k = 64 and n = 32 there are 4 * 2 passes of 4 * 32 + 160 cycles, giving 2598 in
  // total; the form below gives 4 * (532 + 256) + 294 = 3446 for the same sizes.
  if (interleaved) {
    return sat_add(sat_mul(sat_mul(inner_passes, column_passes), sat_add(sat_mul(4, m), 160)), 294);
  }
  const std::uint64_t per_pass = sat_add(div_ceil(sat_mul(1063, column_passes), 4), div_ceil(sat_mul(n, m), 4));
  return sat_add(sat_mul(inner_passes, per_pass), 294);
}

// Sums three per-row parts, a and b growing with the width and c fixed, then adds 132 once. For
// one row of 768 without the add, a = 2370, b = 960 + 192 + 24 = 1176 and c = 1329, so 5007.
// Widths under 96 or not divisible by 8 use the slower b.
std::uint64_t layer_norm(bool add, const Output& out) {
  const std::uint64_t d = out.last;
  const bool fast = d >= 96 && d % 8 == 0;
  const std::uint64_t a = d % 4 != 0 ? sat_mul(add ? 72 : 60, div_ceil(d, 12))
                                     : sat_add(sat_mul(add ? 84 : 72, div_ceil(d, 24)), 66);
  const std::uint64_t b = fast ? sat_add(sat_add(sat_mul(add ? 42 : 30, div_ceil(d, 24)),
                                                 sat_mul(add ? 30 : 12, div_ceil(d, 48))),
                                         24)
                               : sat_mul(add ? 72 : 48, div_ceil(d, 12));
  const std::uint64_t c = fast ? (add ? 1386 : 1329) : (add ? 1290 : 1200);
  return sat_add(sat_mul(out.rows, sat_add(sat_add(a, b), c)), 132);
}

std::uint64_t moments(bool add, const Inputs& in) {
  const Geometry* input = in.at(0);
  if (input == nullptr) return kSaturated;
  const std::uint64_t w = last_dimension(*input);
  const std::uint64_t rows = operand_rows(*input);
  const bool fast = w >= 96 && w % 8 == 0;
  // Matches part b of layer_norm without the add, so the two should be changed together.
  const std::uint64_t m = fast ? sat_add(sat_add(sat_mul(30, div_ceil(w, 24)), sat_mul(12, div_ceil(w, 48))), 24)
                               : sat_mul(48, div_ceil(w, 12));
  std::uint64_t cycles = sat_add(sat_mul(rows, sat_add(m, 1080)), 126);
  // The add is charged as a further per-row term: at width 768 it is 24 * 16 + 108 = 492 on top of
  // 1176 + 1080.
  if (add) cycles = sat_add(cycles, sat_mul(rows, sat_add(sat_mul(24, div_ceil(w, 48)), 108)));
  return cycles;
}

// A last dimension not divisible by 4 switches all four constants together. For one row of 768 in
// 2 parts, the cost is 108 + 402 + 72 * 32 + 774 = 3588.
std::uint64_t layer_norm_apply(const TileKernelSpec::LayerNormApply& spec, const Output& out) {
  const bool narrow = out.last % 4 != 0;
  const std::uint64_t g = narrow ? 12 : 24;
  const std::uint64_t k = narrow ? 60 : 72;
  const std::uint64_t a = narrow ? 324 : 402;
  const std::uint64_t c = narrow ? 558 : 774;
  const std::uint64_t per_row = sat_add(sat_add(54 * std::uint64_t{spec.parts}, a), sat_mul(k, div_ceil(out.last, g)));
  return sat_add(sat_mul(out.rows, per_row), c);
}

std::uint64_t add(const Output& out, const Inputs& in) {
  const std::uint64_t e = out.elements;
  if (out.precision != Kind::F16) return element_by_element(3, e);
  // An absent operand is taken to be as large as the output.
  const std::uint64_t a = in.count >= 1 && in.at(0) ? in.at(0)->elements() : e;
  const std::uint64_t b = in.count >= 2 && in.at(1) ? in.at(1)->elements() : e;
  const std::uint64_t m = std::min(a, b);
  // The fast form repeats the smaller operand over the larger one.
  const bool fast = e % 4 == 0 && a % 4 == 0 && b % 4 == 0 && (a == e || b == e) &&
                    ((m > 0 && e % m == 0) || (a == 0 && b == 0 && e == 0));
  if (!fast) return sat_add(sat_mul(54, div_ceil(e, 12)), 450);
  const std::uint64_t repeats = e == 0 ? 1 : e / m;
  const std::uint64_t n = e == 0 ? 0 : m;
  // For 768 elements with a 192-element operand, repeats is 4 and the cost is 4 * 18 * 8 + 504 +
  // 234 * 3 = 1782, against 3906 for the slow form. Taking repeats as 1 for an empty output keeps
  // repeats - 1 from wrapping.
  return sat_add(sat_add(sat_mul(sat_mul(repeats, 18), div_ceil(n, 24)), 504), sat_mul(234, repeats - 1));
}

std::uint64_t flash_attention(const Inputs& in) {
  if (in.count != 3) return kSaturated;
  const Geometry& query = *in.at(0);
  const Geometry& key = *in.at(1);
  const Geometry& value = *in.at(2);
  const std::size_t n = query.rank();
  // Ranks must agree and reach 2 before the n - 2 index below is valid.
  if (n < 2 || key.rank() != n || value.rank() != n) return kSaturated;
  const std::uint64_t q = query.leading_product(n - 1);
  const std::uint64_t k = key.dimension(n - 2);
  // Widened before adding so the sum cannot wrap in 32 bits. Query 8x64, key 100x64 and value
  // 100x32 give 4 * 8 * 100 * 96 / 6 + 11 = 51211.
  const std::uint64_t w = std::uint64_t{query.dimension(n - 1)} + value.dimension(n - 1);
  return sat_add(div_ceil(sat_mul(sat_mul(sat_mul(4, q), k), w), 6), 11);
}

std::uint64_t attention_merge(const TileKernelSpec::AttentionMerge& spec, const Output& out) {
  if (out.rows == 0) return 0;
  const std::uint64_t v = spec.value_dimension;
  const std::uint64_t h = out.precision == Kind::F16 ? 1 : 0;
  const std::uint64_t f = spec.final_block ? 1 : 0;
  const std::uint64_t shared = 3 * (v / 16) + (v >= 16 ? 1 : 0);
  const std::uint64_t per_row = spec.initial ? 3 * f + shared + (3 * h + 24) + (h + 4) * div_ceil(v, 2)
                                             : 5 * f + shared + (3 * h + 31) + (h + 6) * div_ceil(v, 2);
  // Rows are charged in groups of six, so 7 rows cost as much as 12. For an initial, final F16
  // block with value dimension 32, per_row is 3 + 7 + 27 + 80 = 117, and 6 rows cost 924.
  return sat_add(sat_mul(sat_mul(6, div_ceil(out.rows, 6)), per_row), 222);
}

std::uint64_t cast(const TileKernelSpec::Cast& spec, const Output& out, const Inputs& in) {
  // Rank 0 holds one element but has last 0, so it is given width 1 here.
  const std::uint64_t width = out.geometry.rank() == 0 ? 1 : out.last;
  // Rows of no width have no row count to group by.
  if (width == 0) return kSaturated;
  const std::uint64_t rows = out.elements / width;
  // Stays 0, the ungrouped form of cast_cycles, for orders that are neither block-major nor AMP.
  std::uint64_t group = 0;
  if (const auto block = out.order.block_major_order()) {
    group = block->column_block;
  } else if (const auto amp = out.order.amp_order()) {
    switch (*amp) {
      case AmpOrder::TransposedLeft: group = width; break;
      case AmpOrder::TransposedRight: group = 16; break;
      case AmpOrder::Output:
      case AmpOrder::TransposedOutput: group = 0; break;
      case AmpOrder::Left:
        group = rows;
        if (rows == 1) {
          const Geometry* input = in.count >= 1 ? in.at(0) : nullptr;
          // A single row is grouped only when the input is absent or its element count differs
          // from the output's. For F16 to F8F143 with 96 output elements, group 1 costs 3 * 192 +
          // 330 = 906 and group 0 costs 378.
          group = input == nullptr || input->elements() != out.elements ? 1 : 0;
        }
        break;
    }
  }
  return cycles::cast_cycles(spec.from, spec.to, out.elements, group);
}

std::uint64_t rearrange(const TileKernelSpec::Rearrange& spec, const Output& out) {
  const Geometry& g = out.geometry;
  const bool row_major = out.order.kind() == ElementOrder::Kind::RowMajor;
  if (out.precision == Kind::F16 && spec.from.order == ElementOrder::amp(AmpOrder::TransposedLeft) && row_major &&
      g.rank() >= 2) {
    // Rows are handled in blocks of 12 within each batch. A 2x24x64 output makes 2 * 2 blocks of
    // 90 * 32 + 100 = 2980 cycles, so 12220.
    const std::uint64_t batches = g.leading_product(g.rank() - 2);
    const std::uint64_t rows = g.dimension(g.rank() - 2);
    const std::uint64_t columns = g.dimension(g.rank() - 1);
    const std::uint64_t per_block = sat_add(sat_mul(90, div_ceil(columns, 2)), 100);
    return sat_add(sat_mul(sat_mul(batches, div_ceil(rows, 12)), per_block), 300);
  }
  // Must be settled before the call below, because pack_geometry_cycles charges nothing for
  // row-major output.
  if (row_major) return element_by_element(10, out.elements);
  return cycles::pack_geometry_cycles(g, out.elements);
}

std::uint64_t estimate(const TileKernelSpec& spec, const Geometry& geometry, const Inputs& in) {
  const Output out(geometry);
  using S = TileKernelSpec;
  // Taken before the visit, so the Gelu, BiasGelu and LayerNorm branches below never see F8F143
  // output. AddLayerNorm is not diverted.
  if (out.precision == Kind::F8F143 && (spec.is<S::Gelu>() || spec.is<S::BiasGelu>() || spec.is<S::LayerNorm>())) {
    return fp8_elementwise(spec, out, in);
  }
  return std::visit(
      [&](const auto& v) -> std::uint64_t {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, S::FillZero>) {
          return sat_add(div_ceil(v.bytes, 48), 11);
        } else if constexpr (std::is_same_v<V, S::Gemm>) {
          return gemm(v, out, in);
        } else if constexpr (std::is_same_v<V, S::Gelu>) {
          return out.precision == Kind::F16 ? gelu_row_cycles(out.elements, false)
                                            : element_by_element(10, out.elements);
        } else if constexpr (std::is_same_v<V, S::BiasGelu>) {
          // More rows than elements means a last dimension of 0; stopping here also avoids
          // dividing by zero rows.
          if (out.rows == 0 || out.rows > out.elements) return 0;
          const std::uint64_t columns = out.elements / out.rows;
          const std::uint64_t row = columns % 4 != 0 ? sat_add(gelu_row_cycles(columns, true), 36)
                                                     : sat_add(sat_mul(90, div_ceil(columns, 24)), 450);
          // The 222 in a row's figure is charged once for the whole output. Four rows of 96 have a
          // row figure of 90 * 4 + 450 = 810 and cost 4 * 588 + 222 = 2574.
          return sat_add(sat_mul(out.rows, sat_sub(row, 222)), 222);
        } else if constexpr (std::is_same_v<V, S::AddLayerNorm> || std::is_same_v<V, S::LayerNorm>) {
          return layer_norm(std::is_same_v<V, S::AddLayerNorm>, out);
        } else if constexpr (std::is_same_v<V, S::LayerNormMoments> || std::is_same_v<V, S::AddLayerNormMoments>) {
          return moments(std::is_same_v<V, S::AddLayerNormMoments>, in);
        } else if constexpr (std::is_same_v<V, S::LayerNormApply>) {
          return layer_norm_apply(v, out);
        } else if constexpr (std::is_same_v<V, S::ReductionSum>) {
          // Fewer than two partials leave nothing to add up. With 4 partials and 96 elements the
          // cost is 6 * 2 * 17 + 282 = 486.
          if (v.partials < 2 || out.elements == 0) return 0;
          const std::uint64_t per_block = 2 * std::uint64_t{v.partials} + 9;
          return sat_add(sat_mul(sat_mul(6, div_ceil(out.elements, 48)), per_block), 282);
        } else if constexpr (std::is_same_v<V, S::Add>) {
          return add(out, in);
        } else if constexpr (std::is_same_v<V, S::FlashAttention>) {
          return flash_attention(in);
        } else if constexpr (std::is_same_v<V, S::AttentionSoftmax>) {
          return softmax_output_cycles(out.rows, v.key_columns, v.padded_key_columns, out.precision == Kind::F8F143);
        } else if constexpr (std::is_same_v<V, S::AttentionMerge>) {
          return attention_merge(v, out);
        } else if constexpr (std::is_same_v<V, S::Cast>) {
          return cast(v, out, in);
        } else {
          // Makes a new spec alternative fail to compile until it gets its own branch, rather than
          // be costed as a rearrangement.
          static_assert(std::is_same_v<V, S::Rearrange>);
          return rearrange(v, out);
        }
      },
      spec.value);
}

}  // namespace

std::uint64_t kernel_cycles(const TileKernelSpec& spec, const Geometry& output, std::span<const Geometry> inputs) {
  Inputs in;
  // Records every operand even though only the first three are copied.
  in.count = inputs.size();
  for (std::size_t k = 0; k < in.first.size() && k < inputs.size(); ++k) in.first[k] = inputs[k];
  return estimate(spec, output, in);
}

std::uint64_t kernel_cycles(const TileKernelSpec& spec, const Geometry& output,
                            std::span<const zaz_ozazoda::tensor::TensorType> inputs) {
  Inputs in;
  in.count = inputs.size();
  // The geometry borrows inputs[k], which is enough because the estimate finishes before this call
  // returns.
  for (std::size_t k = 0; k < in.first.size() && k < inputs.size(); ++k) in.first[k] = Geometry::tensor(inputs[k]);
  return estimate(spec, output, in);
}

}  // namespace zaz_ozazoda::estimate::primitive
