// The fill, GEMM and pointwise kernel calls: symbols and argument lists are
// the interface to the tile kernels, so they are checked exactly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/debug.h"
#include "zaz-ozazoda/kernel/gemm.h"
#include "zaz-ozazoda/kernel/kernel_run.h"
#include "zaz-ozazoda/kernel/output.h"
#include "zaz-ozazoda/kernel/pointwise.h"
#include "zaz-ozazoda/kernel/tests/kernel_fixture.h"

namespace zaz_ozazoda::kernel {
namespace {

using namespace testing;
using Spec = TileKernelSpec;
using K = KernelImplementation;
using Args = std::vector<std::uint32_t>;

// Shared by the GEMM, Gelu, BiasGelu and FP8 cases below. Where it stands for an order that a
// kernel refuses, the widths around it are otherwise valid, so the order itself is what the case
// tests.
const ElementOrder kAmpLeft = ElementOrder::amp(AmpOrder::Left);

// Returns a text in both states, because reading error() from a result that holds a call is
// undefined. A run that is accepted by mistake therefore shows up as "call ..." in the failed
// comparison, with the whole call printed.
std::string error_text(const std::expected<KernelCall, KernelAbiError>& r) {
  return r ? "call " + support::debug(*r) : r.error().message();
}

// ---- fill -----------------------------------------------------------------

TEST(FillCall, WholeGroupsThenWords) {
  // The arguments are 48-byte groups followed by the 8-byte words left over: 104 = 2 * 48 + 8
  // gives {2, 1}, and 48 gives {1, 0}. Zero bytes is a valid call with both counts zero, not an
  // error.
  const struct {
    std::uint32_t bytes;
    Args arguments;
  } cases[] = {{104, {2, 1}}, {48, {1, 0}}, {8, {0, 1}}, {0, {0, 0}}};
  for (const auto& c : cases) {
    // The output holds 256 F16 elements, 512 bytes, in each case, so the counts can only come from
    // the byte count in the spec. The spec's leading 16 doesn't appear in the arguments either.
    const RunFixture f(Spec::FillZero{16, c.bytes, false}, {}, {f16_dense({256})});
    EXPECT_EQ(binding::fill_call(f.run), KernelCall::named("fill_zero_u64", c.arguments)) << c.bytes;
  }
}

TEST(FillCall, Refusals) {
  // 100 = 12 * 8 + 4 leaves half a word over. The number in the message is the byte count from the
  // spec, not a count of tensor elements.
  const RunFixture odd(Spec::FillZero{0, 100, true}, {}, {f16_dense({256})});
  EXPECT_EQ(error_text(binding::fill_call(odd.run)),
            "kernel fill_zero_u64 requires an element count divisible by 8, got 100");
  // Both counts wrong: the input count is reported.
  const RunFixture inputs(Spec::FillZero{0, 8, false}, {f16_dense({4})}, {});
  // pointer_arity takes the count found and then the count required, so one input where the fill
  // kernel wants none is (1, 0).
  EXPECT_EQ(binding::fill_call(inputs.run).error(), KernelAbiError::pointer_arity(1, 0));
  // With the input count right, a wrong number of outputs is a requirement mismatch. The arity
  // error is kept for inputs.
  const RunFixture outputs(Spec::FillZero{0, 8, false}, {}, {f16_dense({4}), f16_dense({4})});
  EXPECT_EQ(binding::fill_call(outputs.run).error(), KernelAbiError::requirement_mismatch());
  // The operand counts suit a fill here, so it is the Gelu spec that gets the run refused.
  const RunFixture other(Spec::Gelu{}, {}, {f16_dense({4})});
  EXPECT_EQ(binding::fill_call(other.run).error(), KernelAbiError::requirement_mismatch());
}

// ---- GEMM -----------------------------------------------------------------

Spec gemm_spec(Precision multiply, AccumulationPrecision accumulate = AccumulationPrecision::F32,
               GemmWeightLoad weights = GemmWeightLoad::Standard) {
  // 64 and 48 repeat the inner and column widths of the operands that gemm_run builds, 32x64 times
  // 64x48. Change them together, or the spec stops describing the run.
  return Spec::Gemm{multiply, accumulate, GemmKernelMode::Accumulate, weights, 64, 48};
}

// Fixes both inputs and leaves the output open, since that is where the row count, output group
// and output precision are varied. The row tests pass outputs that don't fit a 32x48 product, so
// they rely on gemm_rows reading the output alone.
RunFixture gemm_run(Spec spec, Operand output) {
  return RunFixture(std::move(spec), {f16_dense({32, 64}), f16_dense({64, 48})}, {std::move(output)});
}

// The row count is the product of all widths except the column axis, and the order decides which
// axis that is. For most orders it is the last: AMP left {3, 16, 8} gives 3 * 16 = 48. For matrix
// blocks, transposed left and transposed output it is the second to last: {3, 16, 8} gives 3 * 8 =
// 24.
TEST(GemmRows, ColumnAxisFollowsTheOutputOrder) {
  const struct {
    ElementOrder order;
    std::vector<std::uint32_t> widths;
    std::uint32_t rows;
  } cases[] = {
      {ElementOrder::row_major(), {2, 32, 48}, 64},
      {ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)), {64, 48}, 48},
      {ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16)), {64, 48}, 64},
      {ElementOrder::amp(AmpOrder::TransposedLeft), {3, 16, 8}, 24},
      {ElementOrder::amp(AmpOrder::TransposedOutput), {16, 8}, 8},
      {kAmpLeft, {3, 16, 8}, 48},
      {ElementOrder::amp(AmpOrder::TransposedRight), {16, 8}, 16},
      {ElementOrder::amp(AmpOrder::Output), {16, 8}, 16},
  };
  for (const auto& c : cases) {
    const auto f = gemm_run(gemm_spec(Precision::f16()), dense(Precision::f16(), c.order, c.widths));
    EXPECT_EQ(gemm::gemm_rows(f.run), c.rows) << support::debug(c.order);
  }
}

// One error covers a missing axis, zero rows and a row count too large for 32 bits. In the last
// case 65536 * 65536 is 2^32, which would wrap to 0 if it were multiplied unchecked.
TEST(GemmRows, MissingRowAxis) {
  const auto block = ElementOrder::block_major(BlockMajorOrder::matrix(64, 16));
  const Operand refused[] = {
      dense(Precision::f16(), block, {64}),                      // rank below the column axis
      dense(Precision::f16(), ElementOrder::row_major(), {}),    // no axis at all
      dense(Precision::f16(), ElementOrder::row_major(), {0, 16}),  // no rows
      dense(Precision::f16(), ElementOrder::row_major(), {65536, 65536, 4}),  // rows overflow
  };
  for (const Operand& o : refused) {
    const auto f = gemm_run(gemm_spec(Precision::f16()), o);
    EXPECT_EQ(gemm::gemm_rows(f.run).error(), KernelAbiError::missing_gemm_rows());
  }
  // Repeats the rank-1 block-major case through gemm::call, to show that the error from gemm_rows
  // reaches the caller unchanged.
  const auto f = gemm_run(gemm_spec(Precision::f16()), dense(Precision::f16(), block, {64}));
  EXPECT_EQ(error_text(gemm::call(f.run)), "GEMM output view does not have a matrix row axis");
}

TEST(GemmCall, F16RecordsTheVariantWithoutArguments) {
  const auto order = ElementOrder::block_major(BlockMajorOrder::transposed_matrix(32, 16));
  const auto f = gemm_run(gemm_spec(Precision::f16(), AccumulationPrecision::F32, GemmWeightLoad::Interleaved),
                          dense(Precision::f16(), order, {32, 48}));
  // 64 and 48 come from the spec. Of the two closing 32s, one is the row count of the {32, 48}
  // output and the other is the output group, taken from the 32 by 16 blocks of its order.
  const K expected{K::Gemm{Precision::f16(), GemmWeightLoad::Interleaved, 64, 48, GemmKernelMode::Accumulate, 32, 32}};
  EXPECT_EQ(gemm::call(f.run), (KernelCall{{}, expected}));

  // A row-major output has no row group.
  const auto plain = gemm_run(gemm_spec(Precision::f32()), f16_dense({32, 48}));
  // An F32 multiply with an F16 output is an accepted pairing. The ASSERT that follows has to come
  // before the dereferences, because operator-> on a failed result is undefined.
  const auto call = gemm::call(plain.run);
  ASSERT_TRUE(call.has_value()) << call.error().message();
  EXPECT_EQ(std::get<K::Gemm>(call->implementation.value).output_group, 0u);
  EXPECT_EQ(std::get<K::Gemm>(call->implementation.value).rows, 32u);
}

TEST(GemmCall, Fp8PassesTheHardwareScaleAndSharesOneVariant) {
  // Only the scale of the multiply precision varies. Accumulation is F16 and the output F16, since
  // the refusals below show that FP8 is turned down with F32 in either place.
  const auto fp8 = [](std::int8_t scale) {
    return gemm_run(gemm_spec(Precision::f8f143(scale), AccumulationPrecision::F16), f16_dense({32, 48}));
  };
  // The fixture is a temporary that is gone after this statement, so the returned call must own
  // whatever is checked below.
  const auto low = gemm::call(fp8(-16).run);
  ASSERT_TRUE(low.has_value()) << low.error().message();
  // The hardware scale is twice the precision's scale, passed as the two's complement bits of a
  // signed number: -16 becomes -32. With the limits at -32..=31, tensor scales from -16 to 15 fit.
  EXPECT_EQ(low->arguments, Args{static_cast<std::uint32_t>(-32)});
  // The variant records scale 0 whatever the run's scale is. That lets -16 and 15 compare equal
  // further down and share one variant, with the scale travelling as an argument.
  EXPECT_EQ(std::get<K::Gemm>(low->implementation.value).multiply, Precision::f8f143(0));
  const auto high = gemm::call(fp8(15).run);
  ASSERT_TRUE(high.has_value());
  EXPECT_EQ(high->arguments, Args{30});
  EXPECT_EQ(high->implementation, low->implementation);

  // The error carries the doubled value, so 16 is reported as 32 and -17 as -34.
  EXPECT_EQ(error_text(gemm::call(fp8(16).run)), "FP8 hardware scale 32 is outside -32..=31");
  EXPECT_EQ(gemm::call(fp8(-17).run).error(), KernelAbiError::fp8_scale(-34));
}

TEST(GemmCall, Refusals) {
  const auto mismatch = KernelAbiError::requirement_mismatch();
  // Interleaved weights are accepted with an F16 multiply above, so the F32 multiply is what makes
  // this pairing a mismatch.
  const auto interleaved_f32 = gemm_run(
      gemm_spec(Precision::f32(), AccumulationPrecision::F32, GemmWeightLoad::Interleaved), f16_dense({32, 48}));
  EXPECT_EQ(error_text(gemm::call(interleaved_f32.run)), "kernel requirements do not match the tile-kernel family");
  const auto fp8_f32_accumulate = gemm_run(gemm_spec(Precision::f8f143(0), AccumulationPrecision::F32), f16_dense({32, 48}));
  EXPECT_EQ(gemm::call(fp8_f32_accumulate.run).error(), mismatch);
  const auto fp8_f32_output = gemm_run(gemm_spec(Precision::f8f143(0), AccumulationPrecision::F16),
                                       dense(Precision::f32(), ElementOrder::row_major(), {32, 48}));
  EXPECT_EQ(gemm::call(fp8_f32_output.run).error(), mismatch);

  const RunFixture one_input(gemm_spec(Precision::f16()), {f16_dense({32, 64})}, {f16_dense({32, 48})});
  EXPECT_EQ(error_text(gemm::call(one_input.run)), "kernel run has 1 pointer operands, ABI requires 2");
  // A missing output is a requirement mismatch, while the missing input just before it is an arity
  // error. The fill kernel splits the two in the same way.
  const RunFixture no_output(gemm_spec(Precision::f16()), {f16_dense({32, 64}), f16_dense({64, 48})}, {});
  EXPECT_EQ(gemm::call(no_output.run).error(), mismatch);
  const RunFixture other(Spec::Add{}, {f16_dense({32, 64}), f16_dense({64, 48})}, {f16_dense({32, 48})});
  EXPECT_EQ(gemm::call(other.run).error(), mismatch);

  // Metadata that does not describe the run's operands is refused, not read past.
  RunFixture stale = gemm_run(gemm_spec(Precision::f16()), f16_dense({32, 48}));
  // The metadata sits behind a pointer, so it is copied, changed and swapped in as a whole. The
  // run keeps its two input pointers while the new metadata describes one.
  auto shrunk = std::make_shared<KernelRunMetadata>(*stale.run.metadata);
  shrunk->requirements.inputs.pop_back();
  stale.run.metadata = shrunk;
  EXPECT_EQ(gemm::call(stale.run).error(), mismatch);
}

// ---- pointwise, F16 ---------------------------------------------------------

TEST(PointwiseCall, F16Kernels) {
  // Gelu works on a flat element count, 4 * 6 = 24. BiasGelu below needs rows and row width
  // instead, because its bias repeats once per row.
  const RunFixture gelu(Spec::Gelu{}, {f16_dense({4, 6})}, {f16_dense({4, 6})});
  EXPECT_EQ(pointwise::call(gelu.run), KernelCall::named("gelu_tanh_approx_f16", {24}));

  const RunFixture bias_gelu(Spec::BiasGelu{}, {f16_dense({4, 64}), f16_dense({64})}, {f16_dense({4, 64})});
  EXPECT_EQ(pointwise::call(bias_gelu.run), KernelCall::named("bias_gelu_f16", {4, 64}));

  // The middle argument is the first input's 64 elements. The two 512s are the element counts of
  // the other input and the output, so the broadcast shows up just as a smaller count.
  const RunFixture add(Spec::Add{}, {f16_dense({1, 64}), f16_dense({8, 64})}, {f16_dense({8, 64})});
  EXPECT_EQ(pointwise::call(add.run), KernelCall::named("add_f16", {512, 64, 512}));
}

TEST(PointwiseCall, GeluRefusals) {
  const RunFixture odd(Spec::Gelu{}, {f16_dense({3, 5})}, {f16_dense({3, 5})});
  EXPECT_EQ(error_text(pointwise::call(odd.run)),
            "kernel gelu_tanh_approx_f16 requires an element count divisible by 2, got 15");
  // A change of order or precision between input and output is "unavailable" for Gelu, whereas a
  // wrong operand count or another family gets its own error. BiasGelu reports a mismatch for an
  // output in AMP-left order.
  const RunFixture relaid(Spec::Gelu{}, {f16_dense({4, 32})}, {dense(Precision::f16(), kAmpLeft, {4, 32})});
  EXPECT_EQ(error_text(pointwise::call(relaid.run)), "kernel Gelu has no device implementation");
  const RunFixture f32(Spec::Gelu{}, {f16_dense({4, 32})}, {dense(Precision::f32(), ElementOrder::row_major(), {4, 32})});
  EXPECT_EQ(pointwise::call(f32.run).error(), KernelAbiError::unavailable(Spec::Gelu{}));
  const RunFixture two(Spec::Gelu{}, {f16_dense({4}), f16_dense({4})}, {f16_dense({4})});
  EXPECT_EQ(pointwise::call(two.run).error(), KernelAbiError::pointer_arity(2, 1));
  const RunFixture fill(Spec::FillZero{0, 8, false}, {f16_dense({4})}, {f16_dense({4})});
  EXPECT_EQ(pointwise::call(fill.run).error(), KernelAbiError::requirement_mismatch());
}

TEST(PointwiseCall, BiasGeluRefusals) {
  // Each case departs from a valid {4, 64} run with a 64-wide bias. Operands written as pairs give
  // logical and stored width, so "input padded differently" has equal logical rows of 64 but
  // stores 80 against 64.
  const struct {
    const char* name;
    std::vector<Operand> inputs;
    Operand output;
  } cases[] = {
      {"bias shorter than a row", {f16_dense({4, 64}), f16_dense({32})}, f16_dense({4, 64})},
      {"input extents differ", {f16_dense({2, 64}), f16_dense({64})}, f16_dense({4, 64})},
      {"input padded differently", {f16({{4, 4}, {64, 80}}), f16_dense({64})}, f16({{4, 4}, {64, 64}})},
      {"odd row width", {f16_dense({4, 63}), f16_dense({63})}, f16_dense({4, 63})},
      {"output not row-major", {f16_dense({4, 64}), f16_dense({64})}, dense(Precision::f16(), kAmpLeft, {4, 64})},
      {"F32 bias", {f16_dense({4, 64}), dense(Precision::f32(), ElementOrder::row_major(), {64})}, f16_dense({4, 64})},
  };
  for (const auto& c : cases) {
    const RunFixture f(Spec::BiasGelu{}, c.inputs, {c.output});
    EXPECT_EQ(pointwise::call(f.run).error(), KernelAbiError::requirement_mismatch()) << c.name;
  }
}

// Compared from the last axis backwards, an input may match the output for a while and must then
// have nothing but width-1 axes. It is thus repeated whole: {64} goes 8 times into {8, 64}. {8, 1}
// would have to repeat single values inside a row, which the three element counts of the call
// can't express.
TEST(PointwiseCall, AddBroadcastsFromTheTrailingAxes) {
  const struct {
    std::vector<std::uint32_t> input;
    bool accepted;
  } cases[] = {
      {{1, 64}, true}, {{64}, true}, {{8, 64}, true}, {{1}, true}, {{}, true},
      {{1, 1, 64}, false},  // a higher rank is refused even when it adds only width-1 axes
      {{8, 1}, false}, {{4, 64}, false}, {{2, 8, 64}, false}, {{1, 0}, false}, {{32}, false},
  };
  for (const auto& c : cases) {
    const RunFixture f(Spec::Add{}, {f16_dense(c.input), f16_dense({8, 64})}, {f16_dense({8, 64})});
    const auto call = pointwise::call(f.run);
    EXPECT_EQ(call.has_value(), c.accepted) << support::debug(c.input);
    if (!c.accepted) {
      EXPECT_EQ(call.error(), KernelAbiError::requirement_mismatch());
    }
  }
  const RunFixture f32(Spec::Add{}, {f16_dense({64}), f16_dense({64})},
                       {dense(Precision::f32(), ElementOrder::row_major(), {64})});
  EXPECT_EQ(pointwise::call(f32.run).error(), KernelAbiError::unavailable(Spec::Add{}));
}

// ---- pointwise, F8F143 output ----------------------------------------------

Operand fp8(ElementOrder order, std::vector<std::uint32_t> widths, std::int8_t scale = 3) {
  // The default scale is 3, so a 3 in the third place of the argument lists below is this scale.
  // Unlike the GEMM scale, it is passed without doubling.
  return dense(Precision::f8f143(scale), order, widths);
}

TEST(PointwiseCall, Fp8Outputs) {
  // The arguments are rows, logical row width, scale, 1 for AMP left or 0 for row-major, then the
  // input and output widths. A row of 40 goes into an AMP-left row of 64. With more axes the
  // leading ones multiply into rows, so {2, 4, 64} gives 8.
  const RunFixture padded(Spec::Gelu{}, {f16_dense({4, 40})}, {fp8(kAmpLeft, {4, 64})});
  EXPECT_EQ(pointwise::call(padded.run), KernelCall::named("gelu_f8", {4, 40, 3, 1, 40, 64}));
  const RunFixture whole(Spec::Gelu{}, {f16_dense({2, 4, 64})}, {fp8(kAmpLeft, {2, 4, 64}, -5)});
  EXPECT_EQ(pointwise::call(whole.run),
            KernelCall::named("gelu_f8", {8, 64, static_cast<std::uint32_t>(-5), 1, 64, 64}));
  const RunFixture row_major(Spec::Gelu{}, {f16_dense({4, 40})}, {fp8(ElementOrder::row_major(), {4, 40}, 31)});
  EXPECT_EQ(pointwise::call(row_major.run), KernelCall::named("gelu_f8", {4, 40, 31, 0, 40, 40}));

  const RunFixture bias(Spec::BiasGelu{}, {f16_dense({4, 40}), f16_dense({40})}, {fp8(kAmpLeft, {4, 64})});
  EXPECT_EQ(pointwise::call(bias.run), KernelCall::named("bias_gelu_f8", {4, 40, 3, 1, 64}));

  // These four arguments lead both FP8 calls. bias_gelu_f8 adds the output width, 64 here, and
  // gelu_f8 adds the input width as well.
  const auto args = output::fp8_arguments(bias.run);
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(*args, (Args{4, 40, 3, 1}));
  // The F16 path gets nothing.
  const RunFixture f16_out(Spec::Gelu{}, {f16_dense({4, 40})}, {f16_dense({4, 40})});
  EXPECT_EQ(output::fp8_arguments(f16_out.run), std::nullopt);
}

TEST(PointwiseCall, Fp8Refusals) {
  // The accepted runs above mark the limits: an AMP-left output is widened from 40 to 64, while a
  // row-major output must have exactly the input's row. Logical and stored input rows must also
  // agree, which is why 36 stored as 40 is refused.
  const struct {
    const char* name;
    std::vector<Operand> inputs;
    Operand output;
  } cases[] = {
      {"AMP left output not padded to a panel", {f16_dense({4, 40})}, fp8(kAmpLeft, {4, 40})},
      {"row-major output padded", {f16_dense({4, 40})}, fp8(ElementOrder::row_major(), {4, 64})},
      {"row width not a multiple of 4", {f16_dense({4, 42})}, fp8(ElementOrder::row_major(), {4, 42})},
      {"input row padded", {f16({{4, 4}, {36, 40}})}, fp8(ElementOrder::row_major(), {4, 40})},
      {"rows differ", {f16_dense({4, 40})}, fp8(ElementOrder::row_major(), {8, 40})},
      {"ranks differ", {f16_dense({40})}, fp8(ElementOrder::row_major(), {1, 40})},
      {"input not F16", {dense(Precision::f32(), ElementOrder::row_major(), {4, 40})},
       fp8(ElementOrder::row_major(), {4, 40})},
      {"input not row-major", {dense(Precision::f16(), kAmpLeft, {4, 64})}, fp8(kAmpLeft, {4, 64})},
      {"output order", {f16_dense({4, 32})}, fp8(ElementOrder::amp(AmpOrder::Output), {4, 32})},
      {"rank 0", {f16_dense({})}, fp8(ElementOrder::row_major(), {})},
  };
  for (const auto& c : cases) {
    const RunFixture f(Spec::Gelu{}, c.inputs, {c.output});
    EXPECT_EQ(pointwise::call(f.run).error(), KernelAbiError::requirement_mismatch()) << c.name;
  }
  // The shapes are valid, so the scale check is what answers. It reports 40 as given, where the
  // GEMM check would report the doubled value.
  const RunFixture scale(Spec::Gelu{}, {f16_dense({4, 40})}, {fp8(ElementOrder::row_major(), {4, 40}, 40)});
  EXPECT_EQ(error_text(pointwise::call(scale.run)), "FP8 hardware scale 40 is outside -32..=31");
  const RunFixture bias(Spec::BiasGelu{}, {f16_dense({4, 40}), f16_dense({32})}, {fp8(kAmpLeft, {4, 64})});
  EXPECT_EQ(pointwise::call(bias.run).error(), KernelAbiError::requirement_mismatch());
}

TEST(OutputHelpers, F16RowWidthAndGeluSymbol) {
  const RunFixture ok(Spec::LayerNorm{}, {f16({{4, 4}, {62, 64}}), f16_dense({64}), f16_dense({64})},
                      {f16({{4, 4}, {62, 64}})});
  EXPECT_EQ(output::f16_row_width(ok.run), 62u);  // the logical width
  const RunFixture odd(Spec::LayerNorm{}, {f16_dense({4, 61})}, {f16_dense({4, 61})});
  EXPECT_EQ(output::f16_row_width(odd.run).error(), KernelAbiError::requirement_mismatch());
  // Zero is even, so a test for even widths alone would let this row through. An empty logical row
  // is refused even though 8 elements are stored.
  const RunFixture empty(Spec::LayerNorm{}, {f16({{4, 4}, {0, 8}})}, {f16({{4, 4}, {0, 8}})});
  EXPECT_EQ(output::f16_row_width(empty.run).error(), KernelAbiError::requirement_mismatch());

  const RunFixture same(Spec::Gelu{}, {f16_dense({8})}, {f16_dense({8})});
  // gelu_symbol looks at the requirements alone and needs no pointers. When they don't suit it, as
  // with the two inputs below, it answers nullopt instead of an error.
  EXPECT_EQ(pointwise::gelu_symbol(same.run.metadata->requirements), "gelu_tanh_approx_f16");
  const RunFixture two(Spec::Add{}, {f16_dense({8}), f16_dense({8})}, {f16_dense({8})});
  EXPECT_EQ(pointwise::gelu_symbol(two.run.metadata->requirements), std::nullopt);
}

}  // namespace
}  // namespace zaz_ozazoda::kernel
