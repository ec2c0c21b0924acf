// The normalisation, reduction, attention, cast and rearrangement calls: the
// symbols, variants and argument lists are the interface to the tile kernels,
// so they are checked exactly.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "support/debug.h"
#include "zaz-ozazoda/kernel/attention.h"
#include "zaz-ozazoda/kernel/cast.h"
#include "zaz-ozazoda/kernel/normalization.h"
#include "zaz-ozazoda/kernel/rearrange.h"
#include "zaz-ozazoda/kernel/reduce.h"
#include "zaz-ozazoda/kernel/tests/kernel_fixture.h"

namespace zaz_ozazoda::kernel {
namespace {

using namespace testing;
using Spec = TileKernelSpec;
using K = KernelImplementation;
using Args = std::vector<std::uint32_t>;
using Result = std::expected<KernelCall, KernelAbiError>;

const ElementOrder kAmpLeft = ElementOrder::amp(AmpOrder::Left);
const ElementOrder kRowMajor = ElementOrder::row_major();
const KernelAbiError kMismatch = KernelAbiError::requirement_mismatch();

// Returns a text for an accepted call too, since error() on a result that holds a value is
// undefined. A wrongly accepted run then fails the comparison with its call printed.
std::string text(const Result& r) { return r ? "call " + support::debug(*r) : r.error().message(); }

// Row-major with no padding, so logical and stored widths agree. Cases that need padding write the
// width pairs out or use an AMP-left output.
Operand f32(const std::vector<std::uint32_t>& widths) { return dense(Precision::f32(), kRowMajor, widths); }
Operand fp8(std::int8_t scale, ElementOrder order, const std::vector<std::uint32_t>& widths) {
  return dense(Precision::f8f143(scale), order, widths);
}
// Takes the operand by value, so the caller's stays as it was. Widths and padding are kept too,
// which makes the order the single difference between the two.
Operand with_order(Operand o, ElementOrder order) {
  o.order = order;
  return o;
}
// Two F32 values in a row that is logically empty.
Operand dense_with_empty_row() { return {Precision::f32(), kRowMajor, {{0, 2}}}; }

// ---- normalisation --------------------------------------------------------

TEST(NormalizationCall, NamedKernels) {
  // Four rows of 64 and a single row of 64 serve as the operands throughout, so the leading {4,
  // 64} of an argument list is row count and row width.
  const Operand rows = f16_dense({4, 64});
  const Operand row = f16_dense({64});
  // For the moments kernels the row count follows the shape of the statistics, not the input. The
  // input has four rows both times, but {4, 2} yields 4 while the flat {8} counts as one row and
  // yields 1. Both hold the 8 values that four rows need.
  const struct {
    RunFixture run;
    KernelCall call;
  } cases[] = {
      {RunFixture(Spec::LayerNorm{}, {rows, row, row}, {rows}), KernelCall::named("layer_norm_f16", {4, 64})},
      {RunFixture(Spec::AddLayerNorm{}, {rows, rows, row, row}, {rows}),
       KernelCall::named("add_layer_norm_f16", {4, 64})},
      // Two F32 statistics per row.
      {RunFixture(Spec::LayerNormMoments{}, {rows}, {f32({4, 2})}), KernelCall::named("layer_norm_moments", {4, 64})},
      {RunFixture(Spec::LayerNormMoments{}, {rows}, {f32({8})}), KernelCall::named("layer_norm_moments", {1, 64})},
      {RunFixture(Spec::AddLayerNormMoments{}, {rows, rows}, {f32({4, 2}), rows}),
       KernelCall::named("add_layer_norm_moments", {4, 64})},
      // Three partial statistics of two values for each of four rows.
      {RunFixture(Spec::LayerNormApply{3}, {rows, row, row, f32({4, 6})}, {rows}),
       KernelCall::named("layer_norm_apply", {4, 64, 3})},
      {RunFixture(Spec::LayerNorm{}, {rows, row, row}, {fp8(-3, kRowMajor, {4, 64})}),
       KernelCall::named("layer_norm_f8", {4, 64, static_cast<std::uint32_t>(-3), 0})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalization::call(c.run.run), c.call) << support::debug(c.run.run.spec());
  }
}

TEST(NormalizationCall, Refusals) {
  const Operand rows = f16_dense({4, 64});
  const Operand row = f16_dense({64});
  // The overflow cases count values, not bytes. 65536 * 32768 is 2^31 rows, and two statistics
  // each make 2^32. 32768 * 32768 is 2^30 rows, and four parts of two values make 2^33. Neither
  // fits in 32 bits. For "wrong partial count", four rows with two parts need 4 * 2 * 2 = 16
  // values, but 24 are given.
  const struct {
    const char* name;
    RunFixture run;
    KernelAbiError error;
  } cases[] = {
      {"fused FP8", RunFixture(Spec::AddLayerNorm{}, {rows, rows, row, row}, {fp8(0, kRowMajor, {4, 64})}),
       KernelAbiError::unavailable(Spec::AddLayerNorm{})},
      {"inputs", RunFixture(Spec::LayerNorm{}, {rows, row}, {rows}), KernelAbiError::pointer_arity(2, 3)},
      {"outputs", RunFixture(Spec::AddLayerNormMoments{}, {rows, rows}, {f32({4, 2})}), kMismatch},
      {"residual extents", RunFixture(Spec::AddLayerNorm{}, {rows, f16_dense({2, 64}), row, row}, {rows}), kMismatch},
      {"sum stored apart", RunFixture(Spec::AddLayerNormMoments{}, {rows, rows}, {f32({4, 2}), with_order(rows, kAmpLeft)}),
       kMismatch},
      {"padded row", RunFixture(Spec::LayerNormMoments{}, {f16({{4, 4}, {60, 64}})}, {f32({4, 2})}), kMismatch},
      {"row of 62", RunFixture(Spec::LayerNormMoments{}, {f16_dense({4, 62})}, {f32({4, 2})}), kMismatch},
      {"F16 moments", RunFixture(Spec::LayerNormMoments{}, {rows}, {f16_dense({4, 2})}), kMismatch},
      {"too few moments", RunFixture(Spec::LayerNormMoments{}, {rows}, {f32({4, 1})}), kMismatch},
      {"no parts", RunFixture(Spec::LayerNormApply{0}, {rows, row, row, f32({4, 6})}, {rows}), kMismatch},
      {"wrong partial count", RunFixture(Spec::LayerNormApply{2}, {rows, row, row, f32({4, 6})}, {rows}), kMismatch},
      {"F16 partials", RunFixture(Spec::LayerNormApply{3}, {rows, row, row, f16_dense({4, 6})}, {rows}), kMismatch},
      {"2^31 rows", RunFixture(Spec::LayerNormMoments{}, {f16_dense({65536, 32768, 4})}, {f32({2})}),
       KernelAbiError::element_count_overflow()},
      {"2^33 partials", RunFixture(Spec::LayerNormApply{4}, {f16_dense({32768, 32768, 4}), row, row, f32({4})}, {rows}),
       KernelAbiError::element_count_overflow()},
      // Outputs whose rows are logically empty have no row width to divide by.
      {"empty moment rows", RunFixture(Spec::LayerNormMoments{}, {f16_dense({1, 64})}, {dense_with_empty_row()}),
       kMismatch},
      {"empty output rows",
       RunFixture(Spec::LayerNormApply{1}, {rows, row, row, f32({8})}, {f16({{4, 4}, {0, 64}})}), kMismatch},
      {"other family", RunFixture(Spec::Gelu{}, {rows}, {rows}), kMismatch},
  };
  for (const auto& c : cases) {
    // Comparing with std::unexpected is defined in both states: a result that holds a call is just
    // unequal. No separate check is needed before looking at the error.
    EXPECT_EQ(normalization::call(c.run.run), std::unexpected(c.error)) << c.name;
  }
  // Depends on the fused FP8 case staying first in the table. Add new cases after it.
  EXPECT_EQ(text(normalization::call(cases[0].run.run)), "kernel AddLayerNorm has no device implementation");
}

// ---- reduction ------------------------------------------------------------

TEST(ReductionCall, PartialsAndWholeGroupsOfEight) {
  // 8 * 8 = 64 elements, a multiple of eight. The first argument is the number of partials still
  // to be added to the first one, so ReductionSum{4} gives 3 and ReductionSum{3} below gives 2.
  const Operand part = f16_dense({8, 8});
  EXPECT_EQ(reduce::call(RunFixture(Spec::ReductionSum{4}, {part, part}, {part}).run),
            KernelCall::named("reduce_sum_f16", {3, 64}));
  const auto one = reduce::call(RunFixture(Spec::ReductionSum{1}, {part, part}, {part}).run);
  EXPECT_EQ(text(one), "kernel reduce_sum_f16 requires an element count divisible by 8, got 64");
  // The inputs still hold 64 elements, so the 60 in the error is the output's 6 * 10. It leaves
  // four over after seven groups of eight.
  const auto ragged = reduce::call(RunFixture(Spec::ReductionSum{2}, {part, part}, {f16_dense({6, 10})}).run);
  EXPECT_EQ(ragged, std::unexpected(KernelAbiError::unsupported_element_count("reduce_sum_f16", 60, 8)));
  EXPECT_EQ(reduce::call(RunFixture(Spec::ReductionSum{2}, {part, part}, {f32({8, 8})}).run),
            std::unexpected(kMismatch));
  // An F32 product's partials are added in F32, inputs and output alike.
  const Operand single = f32({8, 8});
  EXPECT_EQ(reduce::call(RunFixture(Spec::ReductionSum{3}, {single, single}, {single}).run),
            KernelCall::named("reduce_sum_f32", {2, 64}));
  // The precisions must agree over all operands. A single F16 input beside an F32 one is refused,
  // as is the F32 output for F16 inputs above.
  EXPECT_EQ(reduce::call(RunFixture(Spec::ReductionSum{2}, {single, part}, {single}).run),
            std::unexpected(kMismatch));
  EXPECT_EQ(reduce::call(RunFixture(Spec::ReductionSum{2}, {single, single}, {f32({6, 10})}).run),
            std::unexpected(KernelAbiError::unsupported_element_count("reduce_sum_f32", 60, 8)));
  // The spec asks for two partials, but the number of partials has no bearing on the operand
  // count: the kernel takes two inputs even for ReductionSum{4}.
  EXPECT_EQ(reduce::call(RunFixture(Spec::ReductionSum{2}, {part, part, part}, {part}).run),
            std::unexpected(KernelAbiError::pointer_arity(3, 2)));
}

// ---- attention ------------------------------------------------------------

Spec flash(bool causal = false, graph::AttentionScale scale = {}) {
  // A default AttentionScale means one over the square root of the head width. The first test
  // below shows it: a width of 64 gives 1 / 8 = 0.125.
  return Spec::FlashAttention{{causal, scale}, AccumulationPrecision::F32};
}

TEST(AttentionCall, FlashAttentionVariant) {
  // Query, key and value, each as batch, rows and width. Query and key share the width 64, key and
  // value share the 256 rows, and the output takes the query's 128 rows and the value's width of
  // 32.
  const std::vector<Operand> qkv{f16_dense({2, 128, 64}), f16_dense({2, 256, 64}), f16_dense({2, 256, 32})};
  const RunFixture inverse_sqrt(flash(), qkv, {f32({2, 128, 32})});
  // The scale is kept as the bit pattern of the float, so variants are told apart by exact bits
  // and not by a rounded comparison. 0.125f is 0x3E000000. The shape goes into the variant and the
  // argument list stays empty.
  const AttentionKernelShape shape{2, 128, 256, 64, 32, std::bit_cast<std::uint32_t>(0.125f)};
  EXPECT_EQ(attention::call(inverse_sqrt.run), (KernelCall{{}, K{K::FlashAttention{shape}}}));
  const RunFixture explicit_scale(flash(false, graph::AttentionScale::value(0.5f)), qkv, {f32({2, 128, 32})});
  EXPECT_EQ(attention::attention_shape(explicit_scale.run)->scale_bits, std::bit_cast<std::uint32_t>(0.5f));

  EXPECT_EQ(text(attention::call(RunFixture(flash(true), qkv, {f32({2, 128, 32})}).run)),
            "kernel requirements do not match the tile-kernel family");
  // The output has the right shape but is F16 where the accepted runs use F32. That counts as a
  // kernel that doesn't exist, while the causal run above is a mismatch.
  EXPECT_TRUE(attention::call(RunFixture(flash(), qkv, {f16_dense({2, 128, 32})}).run)
                  .error()
                  .is<KernelAbiError::Unavailable>());
  // Each of the first three cases breaks one shared width: 48 against 64 in the heads, 128 against
  // 256 rows, or 3 against 2 batches. The last has no separate row and width axes at all.
  const std::vector<std::vector<Operand>> mismatched{
      {f16_dense({2, 128, 64}), f16_dense({2, 256, 48}), f16_dense({2, 256, 32})},  // head widths
      {f16_dense({2, 128, 64}), f16_dense({2, 256, 64}), f16_dense({2, 128, 32})},  // key and value rows
      {f16_dense({2, 128, 64}), f16_dense({3, 256, 64}), f16_dense({3, 256, 32})},  // batch
      {f16_dense({128}), f16_dense({256}), f16_dense({256})},                       // rank 1
  };
  for (const auto& inputs : mismatched) {
    EXPECT_EQ(attention::call(RunFixture(flash(), inputs, {f32({2, 128, 32})}).run), std::unexpected(kMismatch));
  }
}

TEST(AttentionCall, SoftmaxOutputsAndWorkspaces) {
  // 200 is the number of real keys and 256 the width they are padded to. The operands are 256
  // wide, and both numbers are recorded in the variant.
  const Spec padded = Spec::AttentionSoftmax{64, 200, 256};
  const Operand scores = f16_dense({2, 256});
  const Operand scores_out = with_order(scores, kAmpLeft);
  // The workspace shapes are {2, rows} and {2, rows, 3}. With two rows the first becomes {2, 2},
  // where the second 2 is the row count, so both shapes must follow if the scores get more rows.
  const std::vector<Operand> statistics{f32({2, 2}), f32({2, 2, 3})};
  // Workspaces are passed as further outputs behind the scores, and their order matters. The list
  // is taken by value, so the same statistics can serve several runs.
  auto outputs = [&](Operand first, std::vector<Operand> rest) {
    rest.insert(rest.begin(), std::move(first));
    return rest;
  };
  const Operand amp_scores = with_order(scores, kAmpLeft);

  const RunFixture f16_run(padded, {amp_scores}, outputs(scores_out, statistics));
  EXPECT_EQ(attention::call(f16_run.run),
            (KernelCall{{2, 200, 1}, K{K::AttentionSoftmax{64, 200, 256, Precision::f16()}}}));

  // FP8 scores of padded rows need a third workspace of F16 rows.
  std::vector<Operand> fp8_workspaces = statistics;
  // The third workspace holds 16 F16 values per row. It is required when the output is FP8 and the
  // keys fall short of the padded width: the run without it is refused below, while the one with
  // 256 of 256 keys passes with two.
  fp8_workspaces.push_back(f16_dense({2, 16}));
  // The FP8 scale of -2 is part of the variant here, so each scale gives a variant of its own. The
  // argument list is the same as for F16.
  const RunFixture fp8_padded(padded, {amp_scores}, outputs(fp8(-2, kAmpLeft, {2, 256}), fp8_workspaces));
  EXPECT_EQ(attention::call(fp8_padded.run),
            (KernelCall{{2, 200, 1}, K{K::AttentionSoftmax{64, 200, 256, Precision::f8f143(-2)}}}));
  const RunFixture fp8_short(padded, {amp_scores}, outputs(fp8(-2, kAmpLeft, {2, 256}), statistics));
  EXPECT_EQ(attention::call(fp8_short.run), std::unexpected(kMismatch));
  const Spec unpadded = Spec::AttentionSoftmax{64, 256, 256};
  const RunFixture fp8_whole(unpadded, {amp_scores}, outputs(fp8(-2, kAmpLeft, {2, 256}), statistics));
  EXPECT_TRUE(attention::call(fp8_whole.run).has_value());

  // Key counts must lie between 1 and the padded width, so 0 and 257 of 256 are refused. Scores
  // must be stored at the padded width: rows of 200 match the real keys and are still refused. In
  // the last case the statistics are consistent with each other but made for four rows, not two.
  const struct {
    const char* name;
    RunFixture run;
    KernelAbiError error;
  } refused[] = {
      {"F32 scores", RunFixture(padded, {amp_scores}, outputs(with_order(f32({2, 256}), kAmpLeft), statistics)),
       kMismatch},
      {"two inputs", RunFixture(padded, {amp_scores, amp_scores}, outputs(scores_out, statistics)),
       KernelAbiError::pointer_arity(2, 1)},
      {"keys past padding", RunFixture(Spec::AttentionSoftmax{64, 257, 256}, {amp_scores}, outputs(scores_out, statistics)),
       kMismatch},
      {"no keys", RunFixture(Spec::AttentionSoftmax{64, 0, 256}, {amp_scores}, outputs(scores_out, statistics)),
       kMismatch},
      {"row-major input", RunFixture(padded, {scores}, outputs(scores_out, statistics)), kMismatch},
      {"unpadded width", RunFixture(padded, {with_order(f16_dense({2, 200}), kAmpLeft)},
                                    outputs(with_order(f16_dense({2, 200}), kAmpLeft), statistics)),
       kMismatch},
      {"F16 statistics", RunFixture(padded, {amp_scores}, outputs(scores_out, {f16_dense({2, 2}), f32({2, 2, 3})})),
       kMismatch},
      {"statistics of other rows", RunFixture(padded, {amp_scores}, outputs(scores_out, {f32({2, 4}), f32({2, 4, 3})})),
       kMismatch},
  };
  for (const auto& c : refused) EXPECT_EQ(attention::call(c.run.run), std::unexpected(c.error)) << c.name;
}

TEST(AttentionCall, MergeBlocks) {
  const Operand product = with_order(f16_dense({16, 64}), kAmpLeft);
  const Operand statistics = f32({2, 16});
  // 40 + 2 = 42 rounds up to the next multiple of 16, which is 48. The refusals below show that a
  // width of 64 isn't accepted in its place, either as input or as output.
  const Operand partial = f32({16, 48});  // 40 values and two statistics, padded to 16
  const Operand result = f16_dense({16, 64});
  // The initial flag decides whether an earlier partial is read as a third input. The final flag
  // decides whether the output is the F16 result or another F32 partial.
  auto merge = [](bool initial, bool final_block) { return Spec::AttentionMerge{40, 64, initial, final_block}; };
  // The variant records the output's precision, so first and later blocks that write the F16
  // result share one variant, and a block that writes a partial gets the F32 one.
  const K f16_variant{K::AttentionMerge{40, 64, Precision::f16()}};
  const K f32_variant{K::AttentionMerge{40, 64, Precision::f32()}};

  // A block that is both first and last takes four arguments, the other two combinations three. In
  // each list the last argument is the 16 rows.
  EXPECT_EQ(attention::call(RunFixture(merge(true, true), {product, statistics}, {result}).run),
            (KernelCall{{0, 1, 1, 16}, f16_variant}));
  EXPECT_EQ(attention::call(RunFixture(merge(false, true), {product, statistics, partial}, {result}).run),
            (KernelCall{{0, 1, 16}, f16_variant}));
  EXPECT_EQ(attention::call(RunFixture(merge(true, false), {product, statistics}, {partial}).run),
            (KernelCall{{1, 0, 16}, f32_variant}));

  // A block that is neither first nor last, but is handed the F16 result as its output. The three
  // inputs are right for it, so the refusal isn't about operand count.
  EXPECT_TRUE(attention::call(RunFixture(merge(false, false), {product, statistics, partial}, {result}).run)
                  .error()
                  .is<KernelAbiError::Unavailable>());
  EXPECT_TRUE(attention::call(RunFixture(merge(true, true), {product, statistics}, {fp8(0, kRowMajor, {16, 64})}).run)
                  .error()
                  .is<KernelAbiError::Unavailable>());
  // A block that isn't the initial one must be given the earlier partial, so two inputs are one
  // short. Nothing is assumed in its place.
  EXPECT_EQ(attention::call(RunFixture(merge(false, true), {product, statistics}, {result}).run),
            std::unexpected(KernelAbiError::pointer_arity(2, 3)));
  EXPECT_EQ(attention::call(RunFixture(merge(false, true), {product, statistics, f32({16, 64})}, {result}).run),
            std::unexpected(kMismatch));
  EXPECT_EQ(attention::call(RunFixture(merge(true, false), {product, statistics}, {f32({16, 64})}).run),
            std::unexpected(kMismatch));
  // 65 values don't fit a row that is padded to 64.
  EXPECT_EQ(attention::call(RunFixture(Spec::AttentionMerge{65, 64, true, true}, {product, statistics}, {result}).run),
            std::unexpected(kMismatch));
  // 4294967294 is below its padded width, so it passes the check that stops 65 of 64. Adding the
  // two statistics gives 2^32, which no longer fits in 32 bits, and the run ends as an overflow.
  EXPECT_EQ(attention::call(RunFixture(Spec::AttentionMerge{4294967294u, 4294967295u, true, true},
                                       {product, statistics}, {result})
                                .run),
            std::unexpected(KernelAbiError::element_count_overflow()));
}

TEST(AttentionWorkspaces, AcceptAndShape) {
  const attention::RowWorkspace& statistics = attention::kSoftmaxWorkspaces[1];  // [2, rows, 3] F32
  const KernelAccess f32_access{{Precision::f32(), {}}, 8, 0};
  // The rows may be spread over several axes. Between the leading 2 and the trailing 3 lie 4 and
  // 5, so this view holds 4 * 5 = 20 rows and a request for 4 is turned down.
  const std::vector<tensor::ShardExtent> view{{0, 0, 2, 2}, {1, 0, 4, 4}, {2, 0, 5, 5}, {3, 0, 3, 3}};
  EXPECT_TRUE(statistics.accepts(f32_access, view, 20));
  EXPECT_FALSE(statistics.accepts(f32_access, view, 4));
  // One axis can't supply both the leading 2 and the trailing 3, so the view is refused for its
  // rank, even for a single row.
  EXPECT_FALSE(statistics.accepts(f32_access, std::span(view).first(1), 1));
  EXPECT_FALSE(statistics.accepts({{Precision::f16(), {}}, 8, 0}, view, 20));

  // Scores [8, 128] over 4 x 2 tiles: each workspace row stays on its
  // score rows' tiles and is replicated across the column partitions.
  tensor::TensorType scores;
  scores.shape.dims = {8, 128};
  scores.format.layout.tiling = {8, 1, {{.axis = tensor::TensorAxis::from_start(0), .partitions = 4},
                                        {.axis = tensor::TensorAxis::from_start(1), .partitions = 2}}};
  // Returns a type for each of the three workspaces, including the F16 one that some runs don't
  // need.
  const auto types = attention::softmax_workspaces(scores, attention::kSoftmaxWorkspaces);
  ASSERT_TRUE(types.has_value());
  ASSERT_EQ(types->size(), 3u);
  EXPECT_EQ((*types)[0].shape.dims, (std::vector<std::uint32_t>{2, 8}));
  EXPECT_EQ((*types)[1].shape.dims, (std::vector<std::uint32_t>{2, 8, 3}));
  EXPECT_EQ((*types)[2].shape.dims, (std::vector<std::uint32_t>{8, 16}));
  EXPECT_EQ((*types)[2].format.precision, Precision::f16());
  const tensor::TensorTiling& tiling = (*types)[0].format.layout.tiling;
  // The rows keep their 4 partitions on 8 tiles, which leaves 8 / 4 = 2 copies of each workspace
  // row, one per column partition of the scores.
  EXPECT_EQ(tiling.replicas, 2);
  ASSERT_EQ(tiling.axes.size(), 1u);
  // The row axis moves with the workspace shape: it is axis 1 behind the leading 2 in {2, 8}, and
  // axis 0 in {8, 16}. The partitioning must name the axis as it stands in the workspace, not in
  // the scores.
  EXPECT_EQ(tiling.axes[0].axis, tensor::TensorAxis::from_start(1));
  EXPECT_EQ(tiling.axes[0].tile_stride, 1);
  EXPECT_EQ((*types)[2].format.layout.tiling.axes[0].axis, tensor::TensorAxis::from_start(0));

  // Rank 1 leaves no row axis to build a workspace from. The tiling is cleared as well, because it
  // still names axis 1, which these scores no longer have.
  scores.shape.dims = {128};
  scores.format.layout.tiling = {};
  EXPECT_EQ(attention::softmax_workspaces(scores, attention::kSoftmaxWorkspaces), std::nullopt);
}

// ---- cast -----------------------------------------------------------------

Spec cast_spec(Precision from, Precision to) { return Spec::Cast{from, to}; }

// F32 to F16 needs just the element count. The FP8 casts take six arguments: output elements,
// source scale, target scale, panel rows, then either the input's element count and 0, or its row
// width and stored row width when row-major rows go into panels. A side that isn't FP8 has scale
// 0.
TEST(CastCall, SymbolsAndArguments) {
  // Scales are signed but arguments are 32-bit unsigned words, so a negative scale is passed as
  // its two's complement bits.
  const auto s = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
  // An F16 source has no scale, so in the panel case that place carries the rows: 48 real ones in
  // the low half and 64 stored ones in the high half, 48 + 64 * 65536 = 4194352. It stays 0 when
  // all stored rows are real. The logical row of 36 is passed as it is, but 38 isn't a multiple of
  // four, so the stored 40 takes its place.
  const struct {
    const char* name;
    RunFixture run;
    KernelCall call;
  } cases[] = {
      {"F32 to F16", RunFixture(cast_spec(Precision::f32(), Precision::f16()), {f32({4, 64})}, {f16_dense({4, 64})}),
       KernelCall::named("cast_f32_f16", {256})},
      {"FP8 to F16",
       RunFixture(cast_spec(Precision::f8f143(-3), Precision::f16()), {fp8(-3, kRowMajor, {4, 64})}, {f16_dense({4, 64})}),
       KernelCall::named("cast_f8_f16", {256, s(-3), 0, 0, 256, 0})},
      {"FP8 to FP8",
       RunFixture(cast_spec(Precision::f8f143(-3), Precision::f8f143(5)), {fp8(-3, kRowMajor, {64})},
                  {fp8(5, kRowMajor, {64})}),
       KernelCall::named("cast_f8_f8", {64, s(-3), 5, 0, 64, 0})},
      {"F32 to FP8",
       RunFixture(cast_spec(Precision::f32(), Precision::f8f143(1)), {f32({64})}, {fp8(1, kRowMajor, {64})}),
       KernelCall::named("cast_f32_f8", {64, 0, 1, 0, 64, 0})},
      {"FP8 to F32",
       RunFixture(cast_spec(Precision::f8f143(0), Precision::f32()), {fp8(0, kRowMajor, {64})}, {f32({64})}),
       KernelCall::named("cast_f8_f32", {64, 0, 0, 0, 64, 0})},
      {"F16 to FP8",
       RunFixture(cast_spec(Precision::f16(), Precision::f8f143(2)), {f16_dense({4, 64})}, {fp8(2, kRowMajor, {4, 64})}),
       KernelCall::named("cast_f16_f8", {256, 0, 2, 0, 256, 0})},
      // Into AMP-left panels of 64 rows: 48 of 64 stored rows are real, and
      // the logical row of 36 is whole groups of four.
      {"F16 to FP8 panels",
       RunFixture(cast_spec(Precision::f16(), Precision::f8f143(2)), {f16({{48, 64}, {36, 40}})},
                  {fp8(2, kAmpLeft, {64, 64})}),
       KernelCall::named("cast_f16_f8", {4096, 48 | (64 << 16), 2, 64, 36, 40})},
      {"F16 to FP8 ragged row",
       RunFixture(cast_spec(Precision::f16(), Precision::f8f143(2)), {f16({{64, 64}, {38, 40}})},
                  {fp8(2, kAmpLeft, {64, 64})}),
       KernelCall::named("cast_f16_f8", {4096, 0, 2, 64, 40, 40})},
      // An AMP-left input of 48 columns fills the output's 64-column panels.
      {"F16 to FP8 AMP left",
       RunFixture(cast_spec(Precision::f16(), Precision::f8f143(0)), {with_order(f16_dense({32, 48}), kAmpLeft)},
                  {fp8(0, kAmpLeft, {32, 64})}),
       KernelCall::named("cast_f16_f8", {2048, 0, 0, 32, 1536, 0})},
  };
  for (const auto& c : cases) EXPECT_EQ(cast::call(c.run.run), c.call) << c.name;
}

TEST(CastCall, Refusals) {
  const auto f16_to_f32 = cast::call(RunFixture(cast_spec(Precision::f16(), Precision::f32()), {f16_dense({64})}, {f32({64})}).run);
  EXPECT_EQ(text(f16_to_f32), "kernel Cast { from: F16, to: F32 } has no device implementation");
  // Several cases sit next to an accepted one above. A row of 42 is stored as 42 and has no
  // multiple of four to fall back on, unlike 38 stored as 40. An AMP-left row of 48 is 3 * 16 and
  // passes, while 40 isn't a multiple of 16. Scales are checked on both sides, and -33 is one
  // below the limit.
  const struct {
    const char* name;
    RunFixture run;
    KernelAbiError error;
  } cases[] = {
      {"F16 to F16", RunFixture(cast_spec(Precision::f16(), Precision::f16()), {f16_dense({64})}, {f16_dense({64})}),
       KernelAbiError::unavailable(cast_spec(Precision::f16(), Precision::f16()))},
      {"source scale",
       RunFixture(cast_spec(Precision::f8f143(40), Precision::f16()), {fp8(40, kRowMajor, {64})}, {f16_dense({64})}),
       KernelAbiError::fp8_scale(40)},
      {"target scale",
       RunFixture(cast_spec(Precision::f16(), Precision::f8f143(-33)), {f16_dense({64})}, {fp8(-33, kRowMajor, {64})}),
       KernelAbiError::fp8_scale(-33)},
      {"two inputs",
       RunFixture(cast_spec(Precision::f32(), Precision::f16()), {f32({64}), f32({64})}, {f16_dense({64})}),
       KernelAbiError::pointer_arity(2, 1)},
      {"orders differ",
       RunFixture(cast_spec(Precision::f16(), Precision::f8f143(0)),
                  {with_order(f16_dense({32, 64}), ElementOrder::amp(AmpOrder::Output))}, {fp8(0, kRowMajor, {32, 64})}),
       kMismatch},
      {"widths differ",
       RunFixture(cast_spec(Precision::f16(), Precision::f8f143(0)), {f16_dense({32, 64})}, {fp8(0, kRowMajor, {16, 64})}),
       kMismatch},
      {"row not in groups of four",
       RunFixture(cast_spec(Precision::f16(), Precision::f8f143(0)), {f16_dense({32, 42})}, {fp8(0, kAmpLeft, {32, 64})}),
       kMismatch},
      {"AMP-left row not an odd multiple of 16",
       RunFixture(cast_spec(Precision::f16(), Precision::f8f143(0)), {with_order(f16_dense({32, 40}), kAmpLeft)},
                  {fp8(0, kAmpLeft, {32, 64})}),
       kMismatch},
      {"row-major source of rank 1",
       RunFixture(cast_spec(Precision::f16(), Precision::f8f143(0)), {f16_dense({64})}, {fp8(0, kAmpLeft, {64})}),
       kMismatch},
  };
  for (const auto& c : cases) EXPECT_EQ(cast::call(c.run.run), std::unexpected(c.error)) << c.name;
}

// panel_rows tells the cast how many rows make up one output panel, and 0 means the output isn't
// treated as panels. Block-major takes the number from its order, 32 for matrix(16, 32). AMP
// transposed right gives 16. AMP left uses the second to last width, and AMP transposed left the
// last, 48 for {8, 48}.
TEST(CastCall, PanelRows) {
  const auto out = [](ElementOrder order, std::vector<std::uint32_t> widths) {
    return dense(Precision::f8f143(0), order, widths);
  };
  const Spec spec = cast_spec(Precision::f16(), Precision::f8f143(0));
  const struct {
    const char* name;
    Operand input;
    Operand output;
    // An expected, so that row counts and refusals fit in one table. 0 is a valid answer here and
    // must not be confused with an error.
    std::expected<std::uint32_t, KernelAbiError> rows;
  } cases[] = {
      {"row-major", f16_dense({4, 64}), out(kRowMajor, {4, 64}), 0},
      {"AMP output", f16_dense({4, 64}), out(ElementOrder::amp(AmpOrder::Output), {4, 64}), 0},
      {"unblocked", f16_dense({4, 64}), out(ElementOrder::block_major(BlockMajorOrder::matrix(16, 0)), {4, 64}), 0},
      {"block-major", f16_dense({4, 64}), out(ElementOrder::block_major(BlockMajorOrder::matrix(16, 32)), {4, 64}), 32},
      {"AMP transposed left", f16_dense({8, 48}), out(ElementOrder::amp(AmpOrder::TransposedLeft), {8, 48}), 48},
      {"AMP transposed right", f16_dense({8, 48}), out(ElementOrder::amp(AmpOrder::TransposedRight), {8, 48}), 16},
      {"AMP left", f16_dense({4, 64}), out(kAmpLeft, {4, 64}), 4},
      // A single row is its own panel unless the input is that very row.
      {"one unpadded row", f16_dense({1, 64}), out(kAmpLeft, {1, 64}), 0},
      {"one padded row", f16({{1, 1}, {60, 64}}), out(kAmpLeft, {1, 64}), 1},
      {"one row of a larger input", f16_dense({2, 64}), out(kAmpLeft, {1, 64}), 1},
      {"one row of rank 1", f16_dense({64}), out(kAmpLeft, {1, 64}), std::unexpected(kMismatch)},
      {"single element of rank 0", f16_dense({}), out(kAmpLeft, {1, 1}), std::unexpected(kMismatch)},
      {"empty row", f16_dense({4, 64}), out(kAmpLeft, {4, 0}), std::unexpected(kMismatch)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cast::panel_rows(RunFixture(spec, {c.input}, {c.output}).run), c.rows) << c.name;
  }
}

// ---- rearrangement --------------------------------------------------------

Spec rearrange(ElementOrder from, ElementOrder to) {
  // Just the order is set and the rest of each layout keeps its defaults. That also lets a refusal
  // be compared with a spec built a second time from the same two orders.
  tensor::Layout a;
  a.order = from;
  tensor::Layout b;
  b.order = to;
  return Spec::Rearrange{a, b};
}

// The arguments are input rows, stored output rows, target code, input and output row width, and
// the batch count last. Here 48 rows are padded to 64 in each of two batches.
TEST(RearrangeCall, FromRowMajor) {
  const auto block = ElementOrder::block_major(BlockMajorOrder::matrix(16, 16));
  const Operand input = f16_dense({2, 48, 32});
  const auto output = [](ElementOrder order) { return f16({{2, 2}, {48, 64}, {32, 32}}, order); };
  using T = RearrangeTarget;
  const struct {
    ElementOrder to;
    T target;
    std::uint32_t code;
    // The 48 real rows are always among the arguments; what differs is whether the variant records
    // them too. With 64 stored rows it does so for AMP left and holds 0 for the others, which then
    // share a variant between different short row counts.
    std::uint32_t recorded_rows;  // only AMP left tells short row counts apart
  } cases[] = {
      {kAmpLeft, T{T::AmpLeft{}}, 0, 48},
      {ElementOrder::amp(AmpOrder::TransposedRight), T{T::AmpTransposedRight{}}, 1, 0},
      {block, T{T::BlockMajor{16, 16}}, 2, 0},
  };
  for (const auto& c : cases) {
    const RunFixture f(rearrange(kRowMajor, c.to), {input}, {output(c.to)});
    EXPECT_EQ(rearrange::call(f.run),
              (KernelCall{{48, 64, c.code, 32, 32, 2}, K{K::Rearrange{c.target, c.recorded_rows, 64, 32, 32}}}))
        << support::debug(c.to);
  }
  // Short rows are recorded when the stored rows are not 64.
  const RunFixture tall(rearrange(kRowMajor, block), {f16_dense({48, 32})}, {f16({{48, 80}, {32, 32}}, block)});
  EXPECT_EQ(rearrange::call(tall.run),
            (KernelCall{{48, 80, 2, 32, 32, 1}, K{K::Rearrange{T{T::BlockMajor{16, 16}}, 48, 80, 32, 32}}}));
}

// When unpacking, the batch count comes first, not last as it does when packing. The padding of 48
// rows to 64 appears in the variant alone, while both row arguments are the real 48.
TEST(RearrangeCall, ToRowMajor) {
  const auto order = BlockMajorOrder::transposed_matrix(32, 16);
  const RunFixture blocked(rearrange(ElementOrder::block_major(order), kRowMajor),
                           {f16({{48, 64}, {32, 32}}, ElementOrder::block_major(order))}, {f16_dense({48, 32})});
  using S = UnpackSource;
  EXPECT_EQ(rearrange::call(blocked.run), (KernelCall{{1, 48, 48, 32, 32}, K{K::Unpack{S{S::BlockMajor{order}}, 48, 64, 32, 32}}}));
  const auto amp_output = ElementOrder::amp(AmpOrder::Output);
  const RunFixture amp(rearrange(amp_output, kRowMajor), {with_order(f16_dense({3, 16, 32}), amp_output)}, {f16_dense({3, 16, 32})});
  EXPECT_EQ(rearrange::call(amp.run), (KernelCall{{3, 16, 16, 32, 32}, K{K::Unpack{S{S::AmpOutput{}}, 16, 16, 32, 32}}}));
}

TEST(RearrangeCall, Refusals) {
  const Operand matrix = f16_dense({16, 32});
  // Not every pair of orders has a kernel. Plain matrix blocks can be packed from row-major, but
  // transposed ones can't, although they can be unpacked. AMP left can be packed into but not
  // unpacked, and a copy that keeps the order isn't offered either.
  const std::pair<ElementOrder, ElementOrder> unavailable[] = {
      {kRowMajor, kRowMajor},
      {kRowMajor, ElementOrder::block_major(BlockMajorOrder::transposed_matrix(16, 16))},
      {kAmpLeft, kRowMajor},
      {kAmpLeft, ElementOrder::amp(AmpOrder::TransposedRight)},
  };
  for (const auto& [from, to] : unavailable) {
    const auto r = rearrange::call(RunFixture(rearrange(from, to), {matrix}, {matrix}).run);
    // The error names the requested spec, so comparing it also checks that both layouts are
    // reported as they were asked for.
    EXPECT_EQ(r, std::unexpected(KernelAbiError::unavailable(rearrange(from, to)))) << support::debug(from);
  }
  // Row-major to AMP left exists for F16, so the F32 output is what makes this run unavailable: a
  // rearrangement doesn't convert precision.
  EXPECT_TRUE(rearrange::call(RunFixture(rearrange(kRowMajor, kAmpLeft), {matrix}, {f32({16, 32})}).run)
                  .error()
                  .is<KernelAbiError::Unavailable>());
  // A single axis gives no rows to form panels from. This is a mismatch and not "unavailable",
  // since the pair of orders itself has a kernel.
  EXPECT_EQ(rearrange::call(RunFixture(rearrange(kRowMajor, kAmpLeft), {f16_dense({32})}, {f16_dense({32})}).run),
            std::unexpected(kMismatch));
  EXPECT_EQ(rearrange::call(RunFixture(rearrange(kRowMajor, kAmpLeft), {matrix, matrix}, {matrix}).run),
            std::unexpected(KernelAbiError::pointer_arity(2, 1)));
}

}  // namespace
}  // namespace zaz_ozazoda::kernel
