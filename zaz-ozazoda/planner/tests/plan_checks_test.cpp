/*
 * Checks when an operator plan is accepted for given tensors, which reason is reported when it is
 * not, and what type the partials of a parallel reduction have. Cases are made by editing copies
 * of fixture plans, so that a result can be traced to a small change. validate_typed first lets
 * the plan put its own formats on the operand and result shapes, then has validate judge the pair.
 * The tests of supports come separately, since it refuses plans that validate lets through. The
 * last test needs no validation: it calls gemm_partial_tensor on a dispatch and compares whole
 * tensor types.
 */
#include <gtest/gtest.h>

#include "zaz-ozazoda/planner/plan.h"
#include "zaz-ozazoda/planner/tests/plan_fixture.h"

namespace zaz_ozazoda::planner::testing {
namespace {

using plan::PlanRejection;

// Only the shapes of the arguments matter: tensor_types replaces their precision and layout with
// those the plan requires. A test that wants another format must therefore edit the plan, not the
// operands.
std::expected<void, PlanRejection> validate_typed(const OperatorPlan& p, std::vector<TensorType> operands,
                                                  const TensorType& result) {
  const auto [typed, typed_result] = p.tensor_types(operands, result);
  return p.validate(typed, typed_result);
}

// Turns the outcome into one comparable value, where nullopt means accepted, so a case table can
// hold passes and failures side by side.
std::optional<PlanRejection> rejection(const std::expected<void, PlanRejection>& r) {
  if (r) return std::nullopt;
  return r.error();
}

const TensorType kAny = type({}, Precision::f32(), Layout{});

TEST(PlanChecks, TensorTypesPairShapesWithTheRequirementFormats) {
  // The plan has two inputs and the list three operands. The third, of shape [9], must be left out
  // of the result rather than rejected here.
  const OperatorPlan p = normal_gemm(2);
  const std::vector<TensorType> operands{type({128, 64}, Precision::f32(), row_major(1)),
                                         type({64, 128}, Precision::f32(), row_major(1)),
                                         type({9}, Precision::f32(), row_major(1))};
  const auto [typed, result] = p.tensor_types(operands, type({128, 128}, Precision::f32(), row_major(1)));
  ASSERT_EQ(typed.size(), 2u);
  EXPECT_EQ(typed[0], (TensorType{{{128, 64}}, p.requirements.inputs[0].format}));
  EXPECT_EQ(typed[1], (TensorType{{{64, 128}}, p.requirements.inputs[1].format}));
  EXPECT_EQ(result, (TensorType{{{128, 128}}, p.requirements.output.format}));
}

TEST(PlanChecks, BlockedGemmRules) {
  const std::vector<TensorType> operands{type({128, 128}, Precision::f16(), {}), type({128, 128}, Precision::f16(), {})};
  const TensorType result = type({128, 128}, Precision::f16(), {});
  // The edit is a plain function pointer, so the lambdas in the table cannot capture; all they may
  // use is the plan they are handed.
  struct Case {
    const char* name;
    void (*edit)(OperatorPlan&);
    std::optional<PlanRejection> expected;
  };
  // The expected reason matters as much as the refusal. The shapes stay 128 x 128 throughout, so
  // 96 fails as an inner block because 128 is not a multiple of it.
  const Case cases[] = {
      {"valid", [](OperatorPlan&) {}, std::nullopt},
      {"packed output with 32-row blocks",
       [](OperatorPlan& p) {
         p.requirements.output.format.layout.order =
             ElementOrder::block_major(tensor::BlockMajorOrder::transposed_matrix(32, 16));
       },
       std::nullopt},
      {"packed output with 24-row blocks",
       [](OperatorPlan& p) {
         // Only the block height differs from the case before: 32 rows pass and 24 do not, and the
         // reason is the order, not the geometry.
         p.requirements.output.format.layout.order =
             ElementOrder::block_major(tensor::BlockMajorOrder::transposed_matrix(24, 16));
       },
       PlanRejection::OperandOrder},
      {"transposed options",
       [](OperatorPlan& p) { std::get<plan::family::Gemm>(p.family.value).options.transpose_right = true; },
       PlanRejection::OperandOrder},
      {"left not AMP",
       [](OperatorPlan& p) { p.requirements.inputs[0].format.layout.order = ElementOrder::row_major(); },
       PlanRejection::OperandOrder},
      {"pointwise dispatch",
       [](OperatorPlan& p) { p.dispatch = plan::dispatch::Pointwise{kernel::TileKernelSpec::Add{}}; },
       PlanRejection::DispatchMismatch},
      {"inner block 0",
       [](OperatorPlan& p) { std::get<plan::dispatch::BlockedGemm>(p.dispatch.value).inner_block = 0; },
       PlanRejection::Geometry},
      {"inner block not dividing the padded inner extent",
       [](OperatorPlan& p) { std::get<plan::dispatch::BlockedGemm>(p.dispatch.value).inner_block = 96; },
       PlanRejection::Geometry},
      {"column block wider than the weight shards",
       [](OperatorPlan& p) { std::get<plan::dispatch::BlockedGemm>(p.dispatch.value).output_column_block = 128; },
       PlanRejection::Geometry},
      {"left on other tiles",
       [](OperatorPlan& p) { p.requirements.inputs[0].format.layout = Layout::amp_left(64, 1); },
       PlanRejection::TileCount},
      {"result layout does not resolve",
       [](OperatorPlan& p) {
         // Axes are counted from the end starting at 1, so 3 names no axis of a matrix and the
         // layout cannot be resolved against the result.
         p.requirements.output.format.layout.tiling.axes[0].axis = TensorAxis::from_end(3);
       },
       PlanRejection::OutputLayout},
      {"parallel reduction with one inner part",
       [](OperatorPlan& p) {
         // The third number is the count of inner parts. With one there are no partials to add up,
         // so the distribution is refused.
         std::get<plan::dispatch::BlockedGemm>(p.dispatch.value).distribution =
             plan::distribution::ParallelReduction{2, 1, 1, 1, 1, {}};
       },
       PlanRejection::Geometry},
      {"result partitions beyond the inner parts",
       [](OperatorPlan& p) {
         // Two by two result partitions make 4, but only 2 inner parts are there to share them.
         std::get<plan::dispatch::BlockedGemm>(p.dispatch.value).distribution =
             plan::distribution::ParallelReduction{1, 1, 2, 2, 2, {}};
       },
       PlanRejection::Geometry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh plan for each case keeps the edits from piling up.
    OperatorPlan p = normal_gemm(2);
    c.edit(p);
    EXPECT_EQ(rejection(validate_typed(p, operands, result)), c.expected);
  }
}

TEST(PlanChecks, ParallelReductionGridMustMatchTheResultTiling) {
  // 2 x 2 result tiles, columns split in two blocks of 64, rows in two.
  OperatorPlan p = normal_gemm(4, plan::distribution::ParallelReduction{2, 2, 2, 1, 1, {}});
  // The result layout has to be set along with the distribution: both now describe a 2 x 2 grid,
  // and the cases below break that match or change the kernel.
  p.requirements.output.format.layout = Layout::amp_left_result_grid(64, 4, 2, 2, false);
  const std::vector<TensorType> operands{type({128, 128}, Precision::f16(), {}), type({128, 128}, Precision::f16(), {})};
  const TensorType result = type({128, 128}, Precision::f16(), {});
  EXPECT_TRUE(validate_typed(p, operands, result).has_value());

  auto wide = p;
  // 1 x 4 gives four result tiles just as 2 x 2 does, so this shows that the shape of the grid is
  // compared and not only its tile count.
  std::get<plan::dispatch::BlockedGemm>(wide.dispatch.value).distribution =
      plan::distribution::ParallelReduction{1, 4, 2, 1, 1, {}};
  EXPECT_EQ(rejection(validate_typed(wide, operands, result)), PlanRejection::Geometry);

  // The same grid as an F32 product: accepted with its result in the order
  // the F32 kernel stores (AMP output), refused in the F16 kernel's order.
  auto f32 = p;
  // Going to F32 takes three edits that belong together: the family's multiply and accumulation,
  // the precision of both inputs, and the format of the result.
  std::get<plan::family::Gemm>(f32.family.value) = plan::family::Gemm{{}, Precision::f32(), kernel::AccumulationPrecision::F32};
  for (auto& input : f32.requirements.inputs) input.format.precision = Precision::f32();
  f32.requirements.output.format = {Precision::f32(), Layout::amp_output_grid(64, 4, 2, 2, false)};
  const std::vector<TensorType> f32_operands{type({128, 128}, Precision::f32(), {}),
                                             type({128, 128}, Precision::f32(), {})};
  const TensorType f32_result = type({128, 128}, Precision::f32(), {});
  EXPECT_TRUE(validate_typed(f32, f32_operands, f32_result).has_value());
  // Grid and precision stay as in the accepted F32 plan, so the order of the result is the only
  // thing left to refuse.
  auto f32_left = f32;
  f32_left.requirements.output.format.layout = Layout::amp_left_result_grid(64, 4, 2, 2, false);
  EXPECT_EQ(rejection(validate_typed(f32_left, f32_operands, f32_result)), PlanRejection::OperandOrder);

  // Partition products saturate at 65535 instead of wrapping to a small count.
  auto huge = p;
  // In 16 bits 2 x 32769 = 65538 would wrap to 2, which looks like a harmless count; held at 65535
  // it stays too large and is refused.
  std::get<plan::dispatch::BlockedGemm>(huge.dispatch.value).distribution =
      plan::distribution::ParallelReduction{2, 2, 2, 32769, 1, {}};
  EXPECT_EQ(rejection(validate_typed(huge, operands, result)), PlanRejection::Geometry);
}

TEST(PlanChecks, AcceptedParallelReductionsDeclareTheirF16PartialsInTheKernelsStoreOrder) {
  // The F16 product kernel stores a result without a row group in the AMP
  // left order and a packed one in its packed order, never in the AMP output
  // order; a result order that would give such partials must not pass.
  const std::vector<TensorType> operands{type({128, 128}, Precision::f16(), {}), type({128, 128}, Precision::f16(), {})};
  const TensorType result = type({128, 128}, Precision::f16(), {});
  const ElementOrder packed = ElementOrder::block_major(tensor::BlockMajorOrder::transposed_matrix(64, 16));
  // Each case sets the multiply precision and the result order; accepted says whether validate
  // must pass, and only then are the partials looked at.
  struct Case {
    const char* name;
    Precision multiply;
    ElementOrder order;
    bool accepted;
  };
  // The packed order is where the precisions part: it passes for F16 products and not for F143,
  // while the left order passes and the output order fails for both.
  const Case cases[] = {
      {"F16 in the left order", Precision::f16(), ElementOrder::amp(tensor::AmpOrder::Left), true},
      {"F16 packed", Precision::f16(), packed, true},
      {"F16 in the output order", Precision::f16(), ElementOrder::amp(tensor::AmpOrder::Output), false},
      {"F143 in the left order", Precision::f8f143(0), ElementOrder::amp(tensor::AmpOrder::Left), true},
      {"F143 packed", Precision::f8f143(0), packed, false},
      {"F143 in the output order", Precision::f8f143(0), ElementOrder::amp(tensor::AmpOrder::Output), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OperatorPlan p = normal_gemm(4, plan::distribution::ParallelReduction{2, 2, 2, 1, 1, {}});
    // Only the multiply precision changes; the input formats stay as the fixture made them.
    std::get<plan::family::Gemm>(p.family.value).multiply = c.multiply;
    p.requirements.output.format.layout = Layout::amp_left_result_grid(64, 4, 2, 2, false);
    // Must come after the line above, which replaces the whole layout and would put the left order
    // back.
    p.requirements.output.format.layout.order = c.order;
    // validate_typed is not used here because the typed result is needed again below, to ask for
    // the partials.
    const auto [typed, typed_result] = p.tensor_types(operands, result);
    ASSERT_EQ(p.validate(typed, typed_result).has_value(), c.accepted);
    if (!c.accepted) continue;
    // Only two orders get this far: a packed result keeps its partials packed, and the left order
    // stays the left order.
    const ElementOrder stored = c.order == packed ? packed : ElementOrder::amp(tensor::AmpOrder::Left);
    const TensorType partial = p.dispatch.gemm_partial_tensor(typed_result);
    // Holds for the F143 products too: the multiply is in FP8 but its partials are F16.
    EXPECT_EQ(partial.format.precision, Precision::f16());
    EXPECT_EQ(partial.format.layout.order, stored);
  }
}

TEST(PlanChecks, ViewAndPointwiseRules) {
  const TensorFormat rm{Precision::f16(), row_major(4)};
  // The view turns [4, 8] into [8, 4]. The plan starts with one input too many, so that the count
  // is tested first.
  auto view = pointwise_plan(plan::family::View{tensor::AxisFactorView{1, 0, 2, false}}, {}, {rm, rm}, rm);
  // The helper is made for pointwise plans, so its dispatch is replaced by the one that fits the
  // view family.
  view.dispatch = plan::dispatch::View{};
  const TensorType operand = type({4, 8}, Precision::f16(), {});
  EXPECT_EQ(rejection(validate_typed(view, {operand, operand}, type({8, 4}, Precision::f16(), {}))),
            PlanRejection::InputCount);

  // With one input left the plan is valid, and the view cases below start from this state.
  view.requirements.inputs.pop_back();
  EXPECT_TRUE(validate_typed(view, {operand}, type({8, 4}, Precision::f16(), {})).has_value());
  // [4, 8] has the same 32 elements as [8, 4], so an equal element count is not enough; the shape
  // must be the one the view yields.
  EXPECT_EQ(rejection(validate_typed(view, {operand}, type({4, 8}, Precision::f16(), {}))), PlanRejection::Geometry);
  auto f32_view = view;
  // A view moves no precision along: F16 in and F32 out is refused. The F16 in the result argument
  // has no effect, since the plan's format replaces it.
  f32_view.requirements.output.format.precision = Precision::f32();
  EXPECT_EQ(rejection(validate_typed(f32_view, {operand}, type({8, 4}, Precision::f16(), {}))),
            PlanRejection::Geometry);

  auto gelu = pointwise_plan(plan::family::Gelu{}, kernel::TileKernelSpec::Gelu{}, {rm}, rm);
  auto wrong_kernel = gelu;
  // The family still says Gelu while the kernel adds; the two must name the same operation.
  wrong_kernel.dispatch = plan::dispatch::Pointwise{kernel::TileKernelSpec::Add{}};
  EXPECT_EQ(rejection(validate_typed(wrong_kernel, {operand}, operand)), PlanRejection::DispatchMismatch);
  auto other_tiles = gelu;
  // The input now lies on 2 tiles and the result on 4, but a pointwise operation needs both on the
  // same number.
  other_tiles.requirements.inputs[0].format.layout = row_major(2);
  EXPECT_EQ(rejection(validate_typed(other_tiles, {operand}, operand)), PlanRejection::TileCount);
}

TEST(PlanChecks, SupportsTestsResolutionAndAliasingBeforeValidate) {
  const TensorFormat rm{Precision::f16(), row_major(4)};
  const TensorType operand = type({8, 64}, Precision::f16(), {});
  // This plan may reuse operand 0 for its result, and each variant below breaks one thing about
  // it.
  auto gelu = pointwise_plan(plan::family::Gelu{}, kernel::TileKernelSpec::Gelu{}, {rm}, rm,
                             plan::aliasing::MayAliasInputs{{0}});
  EXPECT_TRUE(gelu.supports(std::vector{operand}, operand));

  // A pointwise result layout that does not resolve passes validate but not supports.
  auto unresolved = gelu;
  unresolved.requirements.output.format.layout.tiling.axes[0].axis = TensorAxis::from_end(3);
  // Aliasing is switched off here, so the refusal by supports can only come from the layout and
  // not from an alias.
  unresolved.requirements.output_aliasing = plan::aliasing::Fresh{};
  EXPECT_TRUE(validate_typed(unresolved, {operand}, operand).has_value());
  EXPECT_FALSE(unresolved.supports(std::vector{operand}, operand));

  auto empty_alias = gelu;
  // A list that names no operand is refused; a result with storage of its own is declared as Fresh
  // instead.
  empty_alias.requirements.output_aliasing = plan::aliasing::MayAliasInputs{{}};
  EXPECT_FALSE(empty_alias.supports(std::vector{operand}, operand));
  auto past_alias = gelu;
  // With a single operand only index 0 exists, so 1 points past the end.
  past_alias.requirements.output_aliasing = plan::aliasing::MayAliasInputs{{1}};
  EXPECT_FALSE(past_alias.supports(std::vector{operand}, operand));
  auto other_scale = gelu;
  // Input and result use the same FP8 format and differ only in its argument, 1 against 2, and
  // that is enough for a refusal.
  other_scale.requirements.inputs[0].format.precision = Precision::f8f143(1);
  other_scale.requirements.output.format.precision = Precision::f8f143(2);
  EXPECT_FALSE(other_scale.supports(std::vector{operand}, operand));
  // Two operands for a plan with one input, then a result of 8 x 32 for an operand of 8 x 64: the
  // operand count must fit the plan, and a pointwise result keeps the operand's shape.
  EXPECT_FALSE(gelu.supports(std::vector{operand, operand}, operand));
  EXPECT_FALSE(gelu.supports(std::vector{type({8, 64}, Precision::f16(), {})}, type({8, 32}, Precision::f16(), {})));
}

TEST(PlanChecks, AttentionRules) {
  // Query, key and value share one tiling and differ in element order only: the query takes the
  // AMP left order, the key keeps the one it starts with, and the value is block-major.
  const TensorFormat query{Precision::f16(), Layout::attention_key(2, 1)};
  TensorFormat q = query;
  q.layout.order = ElementOrder::amp(tensor::AmpOrder::Left);
  TensorFormat k = query;
  TensorFormat v = query;
  v.layout.order = ElementOrder::block_major(tensor::BlockMajorOrder::matrix(64, 16));
  TensorFormat out = query;
  out.layout = Layout::attention_output(2, 1);
  const graph::AttentionOptions options{};
  // Options and accumulation are given twice, to the family and to the kernel, and both copies
  // must agree; the next case changes the kernel's copy alone.
  auto attention = pointwise_plan(plan::family::FlashAttention{options, kernel::AccumulationPrecision::F32},
                                  kernel::TileKernelSpec::FlashAttention{options, kernel::AccumulationPrecision::F32},
                                  {q, k, v}, out);
  const TensorType operand = type({2, 64, 16}, Precision::f16(), {});
  EXPECT_TRUE(validate_typed(attention, {operand, operand, operand}, operand).has_value());
  auto other_accumulation = attention;
  other_accumulation.dispatch =
      plan::dispatch::Pointwise{kernel::TileKernelSpec::FlashAttention{options, kernel::AccumulationPrecision::F16}};
  EXPECT_EQ(rejection(validate_typed(other_accumulation, {operand, operand, operand}, operand)),
            PlanRejection::DispatchMismatch);

  // 64 rows pass with or without materialization, 128 only with it, and 96 and 0 not even then.
  // The first tuple fixes the element types for the braces that follow.
  for (auto [rows, materialized, ok] : {std::tuple{64u, false, true}, {64u, true, true}, {128u, false, false},
                                        {128u, true, true}, {96u, true, false}, {0u, true, false}}) {
    SCOPED_TRACE(rows);
    auto a = attention;
    a.dispatch = plan::dispatch::Attention{{}, std::nullopt, std::nullopt, materialized, rows, 64, 64};
    EXPECT_EQ(validate_typed(a, {operand, operand, operand}, operand).has_value(), ok);
  }
  auto causal = attention;
  // The same dispatch, 64 rows and not materialized, passed in the loop above, so the causal
  // option alone leads to the refusal.
  std::get<plan::family::FlashAttention>(causal.family.value).options.causal = true;
  causal.dispatch = plan::dispatch::Attention{{}, std::nullopt, std::nullopt, false, 64, 64, 64};
  EXPECT_EQ(rejection(validate_typed(causal, {operand, operand, operand}, operand)), PlanRejection::Geometry);
}

TEST(PlanChecks, PartialTensorOfAParallelReduction) {
  // Without a parallel reduction there are no partials of a separate kind, so for this dispatch
  // and for a view the result type must come back unchanged.
  const OperatorDispatch stationary = normal_gemm(4).dispatch;
  const TensorType result = type({256, 256}, Precision::f16(), Layout::amp_left_result_grid(64, 4, 2, 2, false));
  EXPECT_EQ(stationary.gemm_partial_tensor(result), result);
  EXPECT_EQ(OperatorDispatch(plan::dispatch::View{}).gemm_partial_tensor(result), result);

  // A 2 x 2 result grid with 4 inner parts, the same grid as the result layout above, which is
  // what lets the column padding carry over below.
  OperatorDispatch parallel = plan::dispatch::BlockedGemm{
      64, 64, GemmOrientation::Normal, plan::distribution::ParallelReduction{2, 2, 4, 1, 1, {}}};
  TensorType odd = result;
  // A reference into odd, so later writes through it change the type that is passed to
  // gemm_partial_tensor.
  auto& columns = odd.format.layout.tiling.axes[0];
  // The edits are meant for the column axis; should the layout list its axes in another order, the
  // test stops here instead of changing the rows.
  ASSERT_EQ(columns.axis, TensorAxis::from_end(1));
  columns.block_size = 32;
  columns.padding_multiple = 128;
  columns.shard_padding_multiple = 16;

  // Starts from the plain grid and adds the three edited values by hand, so the comparison covers
  // each field the partial must take over and each it must leave alone.
  Layout expected = Layout::amp_left_result_grid(64, 4, 2, 2, false);
  expected.tiling.axes[0].block_size = 32;
  expected.tiling.axes[0].padding_multiple = 128;
  expected.tiling.axes[0].shard_padding_multiple = 16;
  EXPECT_EQ(parallel.gemm_partial_tensor(odd), (TensorType{odd.shape, {Precision::f16(), expected}}));

  // Different column partitions: only the block size is carried.
  columns.partitions = 3;
  // The result now has 3 column partitions and the partial 2, so the padding no longer applies: it
  // falls back from 128 to the block size of 32, and the shard padding from 16 to 1.
  expected.tiling.axes[0].padding_multiple = 32;
  expected.tiling.axes[0].shard_padding_multiple = 1;
  EXPECT_EQ(parallel.gemm_partial_tensor(odd).format.layout, expected);

  // The partials take the order the product kernel stores, not the one the
  // result asks for: the F16 kernel stores the AMP left order, the F32 one
  // the AMP output order (transposed when swapped); a packed result keeps
  // its order.
  TensorType output_order = result;
  output_order.format.layout.order = ElementOrder::amp(tensor::AmpOrder::Output);
  EXPECT_EQ(parallel.gemm_partial_tensor(output_order).format.layout, Layout::amp_left_result_grid(64, 4, 2, 2, false));
  TensorType f32_left = result;
  // Precision alone decides here: the result still asks for the left order, yet its F32 partials
  // come in the output order.
  f32_left.format.precision = Precision::f32();
  EXPECT_EQ(parallel.gemm_partial_tensor(f32_left).format,
            (tensor::TensorFormat{Precision::f32(), Layout::amp_output_grid(64, 4, 2, 2, false)}));
  TensorType packed = result;
  packed.format.layout.order = ElementOrder::block_major(tensor::BlockMajorOrder::transposed_matrix(64, 16));
  EXPECT_EQ(parallel.gemm_partial_tensor(packed).format.layout.order, packed.format.layout.order);

  OperatorDispatch swapped = parallel;
  // Only the orientation changes; grid and block sizes stay, so the expected layouts are the
  // transposed forms of those above.
  std::get<plan::dispatch::BlockedGemm>(swapped.value).orientation = GemmOrientation::Swapped;
  TensorType transposed = result;
  transposed.format.layout = Layout::amp_transposed_left_result_grid(64, 4, 2, 2, false);
  EXPECT_EQ(swapped.gemm_partial_tensor(transposed).format.layout,
            Layout::amp_transposed_left_result_grid(64, 4, 2, 2, false));
  // Asking for the transposed output order does not change the F16 partials, which stay in the
  // transposed left order.
  transposed.format.layout.order = ElementOrder::amp(tensor::AmpOrder::TransposedOutput);
  EXPECT_EQ(swapped.gemm_partial_tensor(transposed).format.layout,
            Layout::amp_transposed_left_result_grid(64, 4, 2, 2, false));
  // Edits to this type add up: it is now F32 and still asks for the transposed output order, which
  // is the one the F32 partials have.
  transposed.format.precision = Precision::f32();
  EXPECT_EQ(swapped.gemm_partial_tensor(transposed).format.layout,
            Layout::amp_transposed_output_grid(64, 4, 2, 2, false));
}

}  // namespace
}  // namespace zaz_ozazoda::planner::testing
