// The compiler and the simulated card each hold their own rules for where an
// operand's elements lie and how long a kernel runs. These tables hold the
// two side by side: a disagreement is named with its format, order, shape and
// first element (or kernel and shape), so that whichever side is wrong can
// be found.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "stand-ins/device/card_cycles.h"
#include "stand-ins/device/card_formats.h"
#include "zaz-ozazoda/estimate/geometry.h"
#include "zaz-ozazoda/estimate/kernel_cycles.h"
#include "zaz-ozazoda/kernel/tile_kernel_spec.h"
#include "zaz-ozazoda/storage/traversal.h"
#include "zaz-ozazoda/tensor/element_codes.h"
#include "zaz-ozazoda/tensor/precision.h"

namespace {

namespace card = stand_ins::device::card;
namespace tensor = zaz_ozazoda::tensor;
namespace kernel = zaz_ozazoda::kernel;
using Geometry = zaz_ozazoda::estimate::primitive::Geometry;
using Spec = kernel::TileKernelSpec;
using tensor::AmpOrder;
using tensor::BlockMajorOrder;
using tensor::ElementOrder;
using tensor::Precision;

// Holds two models of the same hardware against each other. Element placement is checked by
// running each pairing of format, order and shape through first_disagreement, which walks the
// coordinates with each_coordinate and returns a message or an empty string. Element conversions
// are compared code by code and over a long walk of floats. Kernel timing goes through
// kernel_cases, which stores the card's count next to a deferred compiler estimate for the last
// test to run and subtract. The pairings are written by hand, so both halves of a row must
// describe the same thing or the comparison means nothing.
struct Order {
  ElementOrder compiler;
  card::Arrangement card;
  const char* name;
};

// Block orders repeat the same two block sizes on both sides, while row-major and the AMP orders
// leave the card's two numbers at 0. The name goes into the failure message, so it has to stay
// distinct per row.
const std::vector<Order>& orders() {
  static const std::vector<Order> all{
      {ElementOrder::row_major(), {card::Order::RowMajor, 0, 0}, "row-major"},
      {ElementOrder::block_major(BlockMajorOrder::matrix(32, 16)), {card::Order::BlockMatrix, 32, 16},
       "block-major 32 x 16"},
      {ElementOrder::block_major(BlockMajorOrder::matrix(64, 32)), {card::Order::BlockMatrix, 64, 32},
       "block-major 64 x 32"},
      {ElementOrder::block_major(BlockMajorOrder::transposed_matrix(32, 16)),
       {card::Order::BlockTransposedMatrix, 32, 16}, "transposed block-major 32 x 16"},
      {ElementOrder::block_major(BlockMajorOrder::matrix(16, 16)), {card::Order::BlockMatrix, 16, 16},
       "block-major 16 x 16"},
      {ElementOrder::amp(AmpOrder::Left), {card::Order::AmpLeft, 0, 0}, "AMP left"},
      {ElementOrder::amp(AmpOrder::TransposedLeft), {card::Order::AmpTransposedLeft, 0, 0}, "AMP transposed left"},
      {ElementOrder::amp(AmpOrder::TransposedRight), {card::Order::AmpTransposedRight, 0, 0},
       "AMP transposed right"},
      {ElementOrder::amp(AmpOrder::Output), {card::Order::AmpOutput, 0, 0}, "AMP output"},
      {ElementOrder::amp(AmpOrder::TransposedOutput), {card::Order::AmpTransposedOutput, 0, 0},
       "AMP transposed output"},
  };
  return all;
}

// Pairs one precision with the card's element type. F143 carries its scale on both sides, here -3,
// and the two must match; F16 and F32 take no scale on the compiler side and 0 on the card side.
struct Format {
  Precision compiler;
  card::ElementType card;
  const char* name;
};

const std::vector<Format> kFormats{
    {Precision::f8f143(-3), {card::Number::F143, -3}, "F143"},
    {Precision::f16(), {card::Number::F16, 0}, "F16"},
    {Precision::f32(), {card::Number::F32, 0}, "F32"},
};

// Visits coordinates like an odometer, last axis fastest, until f returns false or the axes run
// out. Widths {2, 3} give (0,0), (0,1), (0,2), (1,0), (1,1), (1,2). With no widths at all, f is
// called once with an empty coordinate.
void each_coordinate(const std::vector<std::uint32_t>& widths,
                     const std::function<bool(const std::vector<std::uint32_t>&)>& f) {
  // A zero width means there is no element to visit. Without this exit f would still be called
  // with the all-zero coordinate, which lies outside such a shape.
  for (std::uint32_t w : widths) {
    if (w == 0) return;
  }
  std::vector<std::uint32_t> x(widths.size(), 0);
  while (f(x)) {
    // Adds one to the last axis and carries leftwards: an axis that reaches its width returns to 0
    // and the axis before it goes up. With widths {2, 3}, (0,2) becomes (0,3), then (1,0), and i
    // stops at 1.
    std::size_t i = x.size();
    while (i > 0 && ++x[i - 1] == widths[i - 1]) x[--i] = 0;
    // Reaching 0 means that each axis carried, as from (1,2) with widths {2, 3}, so x is back at
    // all zeros and a further pass would repeat the walk.
    if (i == 0) return;
  }
}

// The first element whose byte the compiler's storage traversal and the
// card's placement disagree on, or a shape only one of them accepts; empty
// when they agree everywhere.
std::string first_disagreement(const Format& format, const Order& order, const std::vector<std::uint32_t>& widths) {
  const std::string where = fmt::format("{}, {}, widths [{}]", format.name, order.name, fmt::join(widths, ", "));
  zaz_ozazoda::storage::StoredShard shard;
  shard.format.precision = format.compiler;
  shard.format.layout.order = order.compiler;
  // Each extent carries its position in widths as its first field. The offset sum below uses a
  // digit's axis as an index into the coordinate, so the extents have to follow the order of
  // widths.
  for (std::size_t i = 0; i < widths.size(); ++i) {
    shard.extents.push_back({static_cast<std::uint16_t>(i), 0, widths[i], widths[i]});
  }
  const auto digits = zaz_ozazoda::storage::traversal::digits(shard);
  const auto bytes = zaz_ozazoda::storage::storage_bytes(shard);
  const auto placement = card::Placement::of(order.card, format.card, widths);
  // Acceptance is compared before either result is read. A shape that only one side can lay out is
  // a disagreement in itself, and the lines below dereference both values.
  if (digits.has_value() != placement.has_value()) {
    return fmt::format("{}: the compiler {} the shape, the card {} it", where,
                       digits ? "accepts" : "refuses", placement ? "accepts" : "refuses");
  }
  // Here both sides refused the shape, which counts as agreement, so an empty result can also mean
  // that neither side places the shape.
  if (!digits) return "";
  // The total size is compared as well as the offsets, because matching element offsets say
  // nothing about padding after the last element. A shape with digits but no byte count is
  // reported too, as 0 bytes.
  if (!bytes || *bytes != placement->bytes()) {
    return fmt::format("{}: the compiler stores {} bytes, the card {}", where, bytes.value_or(0), placement->bytes());
  }
  std::string found;
  each_coordinate(widths, [&](const std::vector<std::uint32_t>& x) {
    std::uint32_t compiler = 0;
    // Each digit picks one part of a coordinate and adds its share of the byte offset. A digit
    // with unit 16, count 4 and stride 32, for example, takes 37 on its axis to 37 / 16 = 2, then
    // 2 % 4 = 2, and adds 64 bytes.
    for (const auto& d : *digits) compiler += ((x[d.axis] / d.unit) % d.count) * d.stride;
    const std::uint32_t device = placement->offset(x);
    if (compiler != device) {
      found = fmt::format("{}: element ({}) at byte {} for the compiler, {} on the card", where, fmt::join(x, ", "),
                          compiler, device);
      // Stopping here keeps the message for the first mismatch in walking order; a later one would
      // overwrite it.
      return false;
    }
    return true;
  });
  return found;
}

TEST(DeviceModelCrossCheck, EveryOrderPutsEveryElementWhereTheCardReadsIt) {
  // The shapes cover one to four axes. Some do not fill the blocks: {96, 48} is one and a half
  // blocks each way in the 64 x 32 order, and {3, 16} has fewer rows than any block order in the
  // table.
  const std::vector<std::vector<std::uint32_t>> shapes{
      {64}, {32, 64}, {64, 32}, {2, 64, 32}, {96, 48}, {3, 16}, {2, 3, 32, 64}, {128, 16},
  };
  std::size_t compared = 0;
  for (const Format& format : kFormats) {
    for (const Order& order : orders()) {
      for (const auto& widths : shapes) {
        const std::string disagreement = first_disagreement(format, order, widths);
        // An expectation rather than an assertion, so one bad combination does not hide the others
        // in the same run.
        EXPECT_EQ(disagreement, "");
        ++compared;
      }
    }
  }
  // Guards against a loop that silently skips work: 3 formats, 10 orders and 8 shapes make 240
  // comparisons.
  EXPECT_EQ(compared, kFormats.size() * orders().size() * shapes.size());
}

TEST(DeviceModelCrossCheck, ElementCodesAgreeWithTheCompilersConversions) {
  // Every F143 code at two scales, and F16 values across the whole range
  // (rounding ties, subnormals, overflow) both ways.
  for (std::int32_t scale : {0, -5, 7}) {
    for (std::uint32_t code = 0; code < 256; ++code) {
      const float compiler = tensor::f32_from_f143(static_cast<std::int8_t>(scale), static_cast<std::uint8_t>(code));
      const float device = card::f143_value(scale, static_cast<std::uint8_t>(code));
      // NaN never compares equal to itself, so two NaN results are accepted explicitly. The
      // equality also treats +0 and -0 as the same value, so a difference in the sign of zero
      // would not show here.
      ASSERT_TRUE(compiler == device || (std::isnan(compiler) && std::isnan(device)))
          << "F143 code " << code << " at scale " << scale << ": compiler " << compiler << ", card " << device;
    }
  }
  std::uint32_t bits = 0x2F000000u;  // walk floats from tiny to beyond the F16 range
  // The step is 7999, an odd number, so the low mantissa bits keep changing, with roughly 1049
  // samples for each power of two. The last pattern is 788529152 + 199999 * 7999 = 2388321153,
  // which is past 0x7F800000 and the sign bit. The walk therefore also crosses the NaN patterns,
  // and both encoders must give the same code for those.
  for (int i = 0; i < 200000; ++i, bits += 0x1F3Fu) {
    for (float v : {std::bit_cast<float>(bits), -std::bit_cast<float>(bits)}) {
      for (std::int32_t scale : {0, -4, 3}) {
        ASSERT_EQ(tensor::f143_from_f32(static_cast<std::int8_t>(scale), v), card::f143_code(scale, v))
            << "F143 of " << v << " at scale " << scale;
      }
      ASSERT_EQ(tensor::f16_from_f32(v), card::f16_code(v)) << "F16 of " << v;
    }
  }
  // The counter is wider than the code it produces because a 16-bit counter would wrap to 0 before
  // reaching 0x10000 and the loop would never end.
  for (std::uint32_t code = 0; code < 0x10000; ++code) {
    const float compiler = tensor::f32_from_f16(static_cast<std::uint16_t>(code));
    const float device = card::f16_value(static_cast<std::uint16_t>(code));
    ASSERT_TRUE(compiler == device || (std::isnan(compiler) && std::isnan(device))) << "F16 code " << code;
  }
}

// One kernel run as both sides see it: the compiler's estimate from the
// kernel run record and its operand geometries, the card's count from the
// shape its call carries.
struct KernelCase {
  std::string name;
  // Runs only when the last test calls it, after kernel_cases has returned, so it must own
  // whatever it uses. The card's count beside it is already computed while the table is being
  // built.
  std::function<std::uint64_t()> estimate;
  std::uint64_t counted;
};

// The memory class matters to the multiply cases, which pass the interleaved class for their
// weights; the other cases rely on the default.
tensor::TensorFormat format_of(Precision p, ElementOrder order,
                               tensor::MemoryClass memory = tensor::MemoryClass::Ipu21Standard) {
  tensor::TensorFormat f;
  f.precision = p;
  f.layout.order = order;
  f.layout.memory_class = memory;
  return f;
}

// Describes a shard that starts at 0 on each axis and spans its full width, in the same form as
// first_disagreement: {2, 96} becomes {0, 0, 2, 2} and {1, 0, 96, 96}.
std::vector<tensor::ShardExtent> extents_of(const std::vector<std::uint32_t>& widths) {
  std::vector<tensor::ShardExtent> out;
  for (std::size_t i = 0; i < widths.size(); ++i) out.push_back({static_cast<std::uint16_t>(i), 0, widths[i], widths[i]});
  return out;
}

// Estimate of `spec` with an output and inputs given as (format, widths).
std::function<std::uint64_t()> estimate(Spec spec, std::pair<tensor::TensorFormat, std::vector<std::uint32_t>> output,
                                        std::vector<std::pair<tensor::TensorFormat, std::vector<std::uint32_t>>> inputs) {
  // The captures are moved into the closure, so it does not depend on the caller's temporaries. It
  // leaves them unchanged, so it can be called more than once.
  return [spec = std::move(spec), output = std::move(output), inputs = std::move(inputs)] {
    const auto out_extents = extents_of(output.second);
    // The input extents are all built before the first Geometry is made, so in_extents no longer
    // grows, and its elements no longer move, once a Geometry has been given one. Keep the two
    // loops apart.
    std::vector<std::vector<tensor::ShardExtent>> in_extents;
    for (const auto& in : inputs) in_extents.push_back(extents_of(in.second));
    std::vector<Geometry> geometries;
    for (std::size_t i = 0; i < inputs.size(); ++i) geometries.push_back(Geometry::shard(inputs[i].first, in_extents[i]));
    return zaz_ozazoda::estimate::primitive::kernel_cycles(spec, Geometry::shard(output.first, out_extents), geometries);
  };
}

std::vector<KernelCase> kernel_cases() {
  namespace cycles = card::cycles;
  const Precision f16 = Precision::f16(), f32 = Precision::f32(), f8 = Precision::f8f143(0);
  const ElementOrder left = ElementOrder::amp(AmpOrder::Left), right = ElementOrder::amp(AmpOrder::TransposedRight);
  const ElementOrder rows = ElementOrder::row_major();
  std::vector<KernelCase> cases;
  // Products: every multiply format, standard and interleaved weights, and
  // the column-grouped F16 form, over shapes that do and do not fill blocks.
  for (auto [m, k, n] : {std::tuple{16u, 32u, 32u}, {7u, 64u, 48u}, {96u, 256u, 128u}, {1u, 16u, 16u}}) {
    for (bool interleaved : {false, true}) {
      // Interleaving has to be stated in three places that agree: the memory class of the weight
      // operand, the load mode in the spec and the flag passed to the card's count.
      const auto memory = interleaved ? tensor::MemoryClass::Ipu21Interleaved : tensor::MemoryClass::Ipu21Standard;
      const auto weights = interleaved ? kernel::GemmWeightLoad::Interleaved : kernel::GemmWeightLoad::Standard;
      const auto shape = fmt::format("{} x {} x {}{}", m, k, n, interleaved ? ", interleaved" : "");
      for (auto [p, out_p, out_order, number] :
           {std::tuple{f16, f16, left, card::Number::F16}, {f8, f16, left, card::Number::F143},
            {f32, f32, ElementOrder::amp(AmpOrder::Output), card::Number::F32}}) {
        // For m x k x n the output is {m, n} and the left operand {m, k}, but the weights are
        // given as {n, k}, with the output columns first. The spec carries only k and n; the
        // compiler has to get m from the geometries.
        cases.push_back({fmt::format("GEMM {} {}", number == card::Number::F16 ? "F16" : number == card::Number::F32 ? "F32" : "F143", shape),
                         estimate(Spec{Spec::Gemm{p, kernel::AccumulationPrecision::F32, kernel::GemmKernelMode::Initialize, weights, k, n}},
                                  {format_of(out_p, out_order), {m, n}},
                                  {{format_of(p, left), {m, k}}, {format_of(p, right, memory), {n, k}}}),
                         cycles::gemm(number, false, m, k, n, interleaved)});
      }
      if (m % 16 == 0) {
        for (std::uint32_t group : {16u, 64u}) {
          // Skips outputs wider than one column group. With n = 32 the group of 16 is skipped and
          // 64 is kept; with n = 128 both are skipped.
          if (n > group) continue;
          // A grouped output keeps the call's rows on its last axis.
          cases.push_back({fmt::format("GEMM F16 column group {} {}", group, shape),
                           estimate(Spec{Spec::Gemm{f16, kernel::AccumulationPrecision::F32, kernel::GemmKernelMode::Accumulate, weights, k, n}},
                                    {format_of(f16, ElementOrder::block_major(BlockMajorOrder::matrix(static_cast<std::uint16_t>(group), 16))), {n, m}},
                                    {{format_of(f16, left), {m, k}}, {format_of(f16, right, memory), {n, k}}}),
                           cycles::gemm(card::Number::F16, true, m, k, n, interleaved)});
        }
      }
    }
  }
  for (auto [b, q, k, d, v] : {std::tuple{1u, 16u, 64u, 64u, 64u}, {3u, 5u, 128u, 32u, 16u}}) {
    // The card counts batch and query rows as one number, 3 * 5 = 15 in the second case, while the
    // compiler sees them as separate axes. The product is widened to 64 bits before multiplying.
    cases.push_back({fmt::format("flash attention {} x {} x {} x {} x {}", b, q, k, d, v),
                     estimate(Spec{Spec::FlashAttention{}}, {format_of(f32, rows), {b, q, v}},
                              {{format_of(f16, left), {b, q, d}}, {format_of(f16, right), {b, k, d}},
                               {format_of(f16, ElementOrder::block_major(BlockMajorOrder::matrix(64, 16))), {b, k, v}}}),
                     cycles::flash_attention(std::uint64_t{b} * q, k, d, v)});
  }
  for (auto [r, k, p] : {std::tuple{12u, 64u, 64u}, {7u, 50u, 64u}, {64u, 256u, 256u}, {2u, 1024u, 1024u}, {30u, 131u, 192u}}) {
    for (bool fp8 : {false, true}) {
      // Operands are p wide but only k keys are in use, for example 50 of 64. The spec carries
      // both numbers, whereas the card's count takes just k.
      cases.push_back({fmt::format("attention softmax {} rows, {} of {} keys{}", r, k, p, fp8 ? ", F143" : ""),
                       estimate(Spec{Spec::AttentionSoftmax{64, k, p}}, {format_of(fp8 ? Precision::f8f143(-2) : f16, left), {r, p}},
                                {{format_of(f16, left), {r, p}}}),
                       cycles::attention_softmax(r, k, p, fp8)});
    }
  }
  for (auto [r, v, width] : {std::tuple{6u, 64u, 64u}, {13u, 40u, 48u}, {1u, 8u, 16u}}) {
    for (bool f16_out : {false, true}) {
      for (bool initial : {false, true}) {
        for (bool last : {false, true}) {
          // F16 output is paired only with the final merge, which leaves six variants for each
          // shape: four with F32 output and two with F16.
          if (f16_out && !last) continue;
          // Rounds v + 2 up to a multiple of 16, the row width of an F32 output: 64 values give 16
          // * (81 / 16) = 80, 40 give 48 and 8 give 16.
          const std::uint32_t accumulated = 16 * ((v + 2 + 15) / 16);
          cases.push_back({fmt::format("attention merge {} rows, {} values{}{}{}", r, v, f16_out ? ", F16" : "",
                                       initial ? ", initial" : "", last ? ", final" : ""),
                           estimate(Spec{Spec::AttentionMerge{v, width, initial, last}},
                                    {format_of(f16_out ? f16 : f32, rows), {r, f16_out ? width : accumulated}},
                                    {{format_of(f16, left), {r, width}}, {format_of(f32, rows), {2, r}}}),
                           cycles::attention_merge(r, v, f16_out, initial, last)});
        }
      }
    }
  }
  for (std::uint32_t e : {0u, 96u, 100u, 768u, 1030u}) {
    cases.push_back({fmt::format("gelu {}", e), estimate(Spec{Spec::Gelu{}}, {format_of(f16, rows), {e}}, {{format_of(f16, rows), {e}}}),
                     cycles::gelu_f16(e)});
  }
  for (auto [r, w] : {std::tuple{4u, 96u}, {3u, 100u}, {5u, 30u}, {2u, 768u}, {1u, 26u}}) {
    const auto shape = fmt::format("{} x {}", r, w);
    // The bias is a second input of one row, {w}. The card takes the row count and the total
    // number of elements, widened before the multiplication.
    cases.push_back({"bias gelu " + shape,
                     estimate(Spec{Spec::BiasGelu{}}, {format_of(f16, rows), {r, w}}, {{format_of(f16, rows), {r, w}}, {format_of(f16, rows), {w}}}),
                     cycles::bias_gelu_f16(r, std::uint64_t{r} * w)});
    for (bool add : {false, true}) {
      cases.push_back({(add ? "add layer norm " : "layer norm ") + shape,
                       estimate(add ? Spec{Spec::AddLayerNorm{}} : Spec{Spec::LayerNorm{}}, {format_of(f16, rows), {r, w}},
                                {{format_of(f16, rows), {r, w}}}),
                       cycles::layer_norm(add, r, w)});
      cases.push_back({(add ? "add layer norm moments " : "layer norm moments ") + shape,
                       estimate(add ? Spec{Spec::AddLayerNormMoments{}} : Spec{Spec::LayerNormMoments{}},
                                {format_of(f32, rows), {r, 2}}, {{format_of(f16, rows), {r, w}}, {format_of(f16, rows), {r, w}}}),
                       cycles::layer_norm_moments(add, r, w)});
    }
    for (std::uint16_t parts : {1, 3}) {
      cases.push_back({fmt::format("layer norm apply {} in {} parts", shape, parts),
                       estimate(Spec{Spec::LayerNormApply{parts}}, {format_of(f16, rows), {r, w}}, {{format_of(f16, rows), {r, w}}}),
                       cycles::layer_norm_apply(r, w, parts)});
    }
    for (bool amp : {false, true}) {
      // An AMP left output is padded to a multiple of 32 per row: 100 becomes 131 / 32 * 32 = 128,
      // and 30 becomes 32. The card's counts still receive the unpadded w, so the compiler has to
      // find the same work from the padded output and the input.
      const std::uint32_t out_w = amp ? (w + 31) / 32 * 32 : w;
      const auto out = std::pair{format_of(Precision::f8f143(-1), amp ? left : rows), std::vector<std::uint32_t>{r, out_w}};
      const std::string suffix = amp ? " into AMP left F143" : " into F143";
      cases.push_back({"gelu " + shape + suffix, estimate(Spec{Spec::Gelu{}}, out, {{format_of(f16, rows), {r, w}}}),
                       cycles::f143_gelu(r, w, amp)});
      cases.push_back({"bias gelu " + shape + suffix,
                       estimate(Spec{Spec::BiasGelu{}}, out, {{format_of(f16, rows), {r, w}}, {format_of(f16, rows), {w}}}),
                       cycles::f143_bias_gelu(r, w, amp)});
      cases.push_back({"layer norm " + shape + suffix, estimate(Spec{Spec::LayerNorm{}}, out, {{format_of(f16, rows), {r, w}}}),
                       cycles::f143_layer_norm(r, w, amp)});
    }
  }
  for (auto [partials, e] : {std::tuple{std::uint16_t{1}, 48u}, {std::uint16_t{2}, 48u}, {std::uint16_t{5}, 1000u}, {std::uint16_t{3}, 0u}}) {
    // The input geometry has the size of a single partial; the number of partials reaches the
    // estimate only through the spec.
    cases.push_back({fmt::format("reduction of {} partials of {}", partials, e),
                     estimate(Spec{Spec::ReductionSum{partials}}, {format_of(f16, rows), {e}}, {{format_of(f16, rows), {e}}}),
                     cycles::reduction_sum(partials, e)});
  }
  // The runtime's zero fill: its call carries whole 48-byte groups and the
  // 8-byte words after them.
  for (std::uint32_t bytes : {0u, 8u, 40u, 48u, 56u, 104u, 4096u}) {
    // For 104 bytes the card gets 104 / 48 = 2 groups and 13 % 6 = 1 word, and 96 + 8 is 104
    // again. This split is exact only for multiples of 8, so new sizes must keep to them. The
    // output width is halved because F16 elements take two bytes.
    cases.push_back({fmt::format("zero fill of {} bytes", bytes),
                     estimate(Spec{Spec::FillZero{0, bytes, false}}, {format_of(f16, rows), {bytes / 2}}, {}),
                     cycles::fill_zero(bytes / 48, bytes / 8 % 6)});
  }
  for (auto [e, a, b] : {std::tuple{48u, 48u, 48u}, {48u, 48u, 3u}, {96u, 96u, 24u}, {0u, 0u, 0u}, {30u, 30u, 30u}}) {
    cases.push_back({fmt::format("add {} of {} and {}", e, a, b),
                     estimate(Spec{Spec::Add{}}, {format_of(f16, rows), {e}}, {{format_of(f16, rows), {a}}, {format_of(f16, rows), {b}}}),
                     cycles::add_f16(e, a, b)});
  }
  // Casts: the card counts by the panel its call carries, the compiler by
  // the output's order.
  struct CastCase {
    Precision from, to;
    card::Number card_from, card_to;
    ElementOrder order;
    std::vector<std::uint32_t> in, out;
    // Zero for the row-major rows. For the AMP left rows with a panel it is the product of the
    // axes before the last, so {3, 12, 64} has 36. It is set by hand for each row, since the
    // card's count receives neither the order nor the shape.
    std::uint32_t panel;
  };
  const Precision s8 = Precision::f8f143(2);
  for (const CastCase& c : std::vector<CastCase>{
           {f32, f16, card::Number::F32, card::Number::F16, rows, {300}, {300}, 0},
           {f16, s8, card::Number::F16, card::Number::F143, rows, {2, 96}, {2, 96}, 0},
           {f16, s8, card::Number::F16, card::Number::F143, left, {1, 64}, {1, 64}, 0},
           {f16, s8, card::Number::F16, card::Number::F143, left, {1, 48}, {1, 64}, 1},
           {f16, s8, card::Number::F16, card::Number::F143, left, {7, 64}, {7, 64}, 7},
           {f16, s8, card::Number::F16, card::Number::F143, left, {40, 96}, {40, 96}, 40},
           {f16, s8, card::Number::F16, card::Number::F143, left, {3, 12, 48}, {3, 12, 64}, 36},
           {f16, s8, card::Number::F16, card::Number::F143, ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)),
            {128, 64}, {128, 64}, 16},
           {f16, s8, card::Number::F16, card::Number::F143, ElementOrder::amp(AmpOrder::TransposedLeft), {64, 24}, {64, 24}, 24},
           {f16, s8, card::Number::F16, card::Number::F143, right, {32, 64}, {32, 64}, 16},
           {s8, f16, card::Number::F143, card::Number::F16, rows, {40}, {40}, 0},
           {s8, f32, card::Number::F143, card::Number::F32, rows, {40}, {40}, 0},
           {f32, s8, card::Number::F32, card::Number::F143, rows, {40}, {40}, 0},
       }) {
    // Counts the output's elements, padding included: the {3, 12, 48} input with a {3, 12, 64}
    // output gives 2304, not 1728.
    std::uint64_t elements = 1;
    for (std::uint32_t w : c.out) elements *= w;
    tensor::ElementOrder in_order = c.order;
    cases.push_back({fmt::format("cast {} to {}, {} [{}]", fmt::underlying(c.card_from), fmt::underlying(c.card_to),
                                 [&] { std::string s; tensor::debug_write(s, c.order); return s; }(), fmt::join(c.out, ", ")),
                     estimate(Spec{Spec::Cast{c.from, c.to}}, {format_of(c.to, c.order), c.out}, {{format_of(c.from, in_order), c.in}}),
                     cycles::cast(c.card_from, c.card_to, elements, c.panel)});
  }
  // Re-packing between row-major rows and the blocked orders.
  for (auto [m, r, c] : {std::tuple{1u, 16u, 64u}, {2u, 48u, 96u}, {1u, 64u, 20u}}) {
    const auto shape = fmt::format("{} x {} x {}", m, r, c);
    // The third entry uses the row count as its block height, so a single block spans all rows;
    // for r = 64 it is the same order as the fourth. The width of 20 in the last shape leaves a
    // block of 16 partly filled.
    for (auto [order, arrangement] :
         {std::pair{left, card::Arrangement{card::Order::AmpLeft, 0, 0}},
          {right, card::Arrangement{card::Order::AmpTransposedRight, 0, 0}},
          {ElementOrder::block_major(BlockMajorOrder::matrix(static_cast<std::uint16_t>(r), 16)),
           card::Arrangement{card::Order::BlockMatrix, r, 16}},
          {ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)), card::Arrangement{card::Order::BlockMatrix, 64, 16}}}) {
      std::string order_name;
      tensor::debug_write(order_name, order);
      tensor::Layout to;
      to.order = order;
      // Packing takes its source as a default Layout, matching the row-major input format. The
      // target order appears both in the spec and in the output's format, and the two must be the
      // same.
      cases.push_back({"rearrange " + shape + " into " + order_name,
                       estimate(Spec{Spec::Rearrange{tensor::Layout{}, to}}, {format_of(f16, order), {m, r, c}},
                                {{format_of(f16, rows), {m, r, c}}}),
                       cycles::pack(arrangement, m, r, c)});
    }
    // Here the blocked order is on the input side. The card's unpack count takes only the kind of
    // order, without block sizes, so the 16 x 16 block size reaches only the compiler's side.
    for (auto [order, from] : {std::pair{ElementOrder::amp(AmpOrder::Output), card::Order::AmpOutput},
                               {ElementOrder::amp(AmpOrder::TransposedLeft), card::Order::AmpTransposedLeft},
                               {ElementOrder::block_major(BlockMajorOrder::matrix(16, 16)), card::Order::BlockMatrix}}) {
      std::string order_name;
      tensor::debug_write(order_name, order);
      tensor::Layout source;
      source.order = order;
      cases.push_back({"unpack " + shape + " from " + order_name,
                       estimate(Spec{Spec::Rearrange{source, tensor::Layout{}}}, {format_of(f16, rows), {m, r, c}},
                                {{format_of(f16, order), {m, r, c}}}),
                       cycles::unpack(from, m, r, c)});
    }
  }
  return cases;
}

// The card counts every kernel with the formulas the compiler estimates
// with; no estimate rounds, so the bound of every case is 0 cycles.
TEST(DeviceModelCrossCheck, KernelCyclesAgreeWithTheEstimate) {
  constexpr std::uint64_t kBound = 0;
  const auto cases = kernel_cases();
  std::string first;
  std::size_t disagreeing = 0;
  for (const KernelCase& c : cases) {
    const std::uint64_t estimated = c.estimate();
    // The smaller value is subtracted from the larger because both are unsigned and a negative
    // difference would wrap to a huge number.
    const std::uint64_t gap = estimated > c.counted ? estimated - c.counted : c.counted - estimated;
    if (gap > kBound) {
      ++disagreeing;
      // Only the first disagreement is kept by name; the rest show up in the total, which tells a
      // single wrong formula from a widespread one.
      if (first.empty()) first = fmt::format("{}: estimated {}, counted {}", c.name, estimated, c.counted);
    }
  }
  EXPECT_EQ(first, "") << disagreeing << " of " << cases.size() << " kernel runs disagree";
  // An emptied or badly shortened table would pass the comparison above without testing much. The
  // loops currently produce 176 cases, so a few can be removed before this bound has to change.
  EXPECT_GT(cases.size(), 150u);
}

}  // namespace
