/*
 * Checks how a compute graph hands out ids, refuses bad declarations, infers result shapes and
 * walks nested operation lists. The shape rules run through one table, where a helper builds a
 * fresh graph for each case so that cases share no state. Several tests copy the graph before a
 * refused call and compare it afterwards, since a refusal must leave it equal to the copy.
 * Expected ids depend on the order of the calls, so a declaration added in the middle shifts those
 * after it.
 */
#include "zaz-ozazoda/graph/compute_graph.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/debug.h"

using namespace zaz_ozazoda::graph;
using zaz_ozazoda::tensor::AxisFactorView;
using zaz_ozazoda::tensor::TensorShape;

namespace {

// Pins the exact text of each listed error. The numbers within a case differ where two are
// printed, so a message that swaps them fails: `ShortSequence` with 3 and 4 must read as 3 entries
// for 4 iterations.
TEST(GraphError, Messages) {
  const std::vector<std::pair<GraphError, std::string>> cases{
      {{GraphError::EmptyName{}}, "graph name must not be empty"},
      {{GraphError::UnknownValue{ValueId(7)}}, "value ValueId(7) is not available in this operation list"},
      {{GraphError::UnknownSequence{ValueSequenceId(0)}}, "value sequence ValueSequenceId(0) does not exist"},
      {{GraphError::EmptyRepeat{}}, "repeat count must be nonzero"},
      {{GraphError::ShortSequence{ValueSequenceId(1), 3, 4}},
       "value sequence ValueSequenceId(1) has 3 entries for 4 iterations"},
      {{GraphError::YieldArity{1, 2}}, "repeat body yielded 2 values for 1 carried values"},
      {GraphError::invalid_shape("wrong input arity"), "operation has invalid shapes: wrong input arity"},
      {{GraphError::SequenceShape{2}}, "value sequence entry 2 has a different shape from its first entry"},
      {{GraphError::YieldShape{0}}, "repeat yield 0 does not have the shape of carried value 0"},
      {GraphError::from_broadcast({2, 4}), "operation has invalid shapes: dimensions 2 and 4 cannot be broadcast"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
  // The fmt formatter has to give the same text as `message()`.
  EXPECT_EQ(fmt::format("{}", GraphError{GraphError::EmptyRepeat{}}), "repeat count must be nonzero");
}

TEST(ComputeGraph, DeclarationsTakeIdsInOrder) {
  ComputeGraph g;
  auto refused = g.host_input("", {2, 3});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), GraphError{GraphError::EmptyName{}});
  // The refused input must not have used up an id; the first accepted one below still gets 0.
  EXPECT_EQ(g, ComputeGraph{});

  const ValueId x = g.host_input("x", {4, 8}).value();
  // Two inputs may share a name, even across kinds, because values are told apart by id.
  const ValueId x_again = g.parameter("x", {8}).value();
  EXPECT_EQ(x, ValueId(0));
  EXPECT_EQ(x_again, ValueId(1));
  const ValueId y = g.gelu(x).value();
  EXPECT_EQ(y, ValueId(2));
  ASSERT_EQ(g.operations().size(), 1u);
  // Operation ids and value ids are counted separately: the first operation is 0 although its
  // result is value 2.
  EXPECT_EQ(g.operations()[0].id, OperationId(0));
  EXPECT_EQ(g.operations()[0].inputs, std::vector<ValueId>{x});
  EXPECT_EQ(g.operations()[0].results, std::vector<ValueId>{y});
  EXPECT_EQ(g.next_operation(), 1u);
  // Two inputs and one result have taken value ids 0 to 2.
  EXPECT_EQ(g.next_value(), 3u);

  ASSERT_EQ(g.inputs().size(), 2u);
  EXPECT_EQ(g.inputs()[1], (GraphInput{"x", GraphInputKind::Parameter, ValueId(1), TensorShape{{8}}}));
  EXPECT_EQ(*g.value_shape(y), (TensorShape{{4, 8}}));
  // Id 3 has not been handed out yet, so it has no shape. The next declaration takes it.
  EXPECT_EQ(g.value_shape(ValueId(3)), nullptr);
  // An empty dimension list is a valid rank-zero shape, not an error.
  EXPECT_EQ(g.parameter("rank0", {}).value(), ValueId(3));
  EXPECT_EQ(g.input("w", GraphInputKind::Parameter, TensorShape{{1, 2, 3, 4}}).value(), ValueId(4));
}

TEST(ComputeGraph, ValueSequences) {
  ComputeGraph g;
  const ValueId a = g.parameter("a", {4, 8}).value();
  const ValueId b = g.parameter("b", {4, 8}).value();
  const ValueId c = g.parameter("c", {8, 4}).value();
  const ComputeGraph before = g;

  // Only `c` differs in shape, and the error names its position in the list, 2, instead of its
  // value id, which happens to be 2 as well.
  EXPECT_EQ(g.value_sequence("w", {a, b, c}).error(), GraphError{GraphError::SequenceShape{2}});
  // Two things are wrong here, the unknown id at position 1 and the shape of `c` at position 2;
  // the unknown value is the one reported.
  EXPECT_EQ(g.value_sequence("w", {a, ValueId(9), c}).error(), GraphError{GraphError::UnknownValue{ValueId(9)}});
  EXPECT_EQ(g.value_sequence("", {a}).error(), GraphError{GraphError::EmptyName{}});
  EXPECT_EQ(g, before);

  // A sequence without entries is accepted, and its id 0 shows that the three refusals took no
  // sequence id.
  EXPECT_EQ(g.value_sequence("empty", {}).value(), ValueSequenceId(0));
  EXPECT_EQ(g.value_sequence("w", {b, a}).value(), ValueSequenceId(1));
  // The order given by the caller is kept: `b` stays ahead of `a`.
  EXPECT_EQ(g.sequences()[1], (ValueSequence{ValueSequenceId(1), "w", {b, a}}));
  EXPECT_EQ(g.next_value(), 3u);  // sequences take no value ids
}

TEST(ComputeGraph, SetOutputsReplacesOrKeeps) {
  ComputeGraph g;
  const ValueId a = g.host_input("a", {2, 2}).value();
  const ValueId b = g.gelu(a).value();
  ASSERT_TRUE(g.set_outputs({b}));
  // The first unknown id is reported, 5 and not 6. The valid `a` in front of it must not end up in
  // the outputs, so the old list has to survive whole.
  EXPECT_EQ(g.set_outputs({a, ValueId(5), ValueId(6)}).error(), GraphError{GraphError::UnknownValue{ValueId(5)}});
  EXPECT_EQ(g.outputs(), std::vector<ValueId>{b});
  ASSERT_TRUE(g.set_outputs({a, b}));
  EXPECT_EQ(g.outputs(), (std::vector<ValueId>{a, b}));
}

// Builds a graph with one host input per shape, then appends one operation.
struct Inferred {
  ComputeGraph graph;
  std::vector<ValueId> inputs;
  std::expected<ValueId, GraphError> result;
};

// Inputs are declared in order on an empty graph, so they get ids 0 to n - 1 and the operation's
// result is expected to be n.
Inferred infer(OperationKind kind, const std::vector<std::vector<std::uint32_t>>& shapes) {
  Inferred out;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    out.inputs.push_back(out.graph.host_input("in" + std::to_string(i), shapes[i]).value());
  }
  // Copied after the inputs are declared, so the comparison below covers just the refused
  // operation.
  const ComputeGraph before = out.graph;
  // `inputs` is passed as a copy, because the caller compares it with the operation's recorded
  // inputs.
  out.result = out.graph.inferred_result(std::move(kind), out.inputs);
  if (!out.result) {
    EXPECT_EQ(out.graph, before) << "a refused operation changed the graph";
  }
  return out;
}

// An empty `error` marks a case that must succeed, and only then is `expected` read. An empty
// `expected` can therefore be a real result, as for the rank-zero Gelu.
struct RuleCase {
  std::string name;
  OperationKind kind;
  std::vector<std::vector<std::uint32_t>> inputs;
  std::vector<std::uint32_t> expected;
  std::string error;  // the rule's text when the operation must be refused
};

TEST(ShapeRules, InferOrRefuse) {
  const GemmOptions plain{};
  const GemmOptions left_t{true, false};
  const GemmOptions right_t{false, true};
  const AttentionOptions attention{};
  // Sets `causal` as well, so these cases also run with that option on.
  auto scaled = [](std::uint32_t bits) { return AttentionOptions{true, AttentionScale::value_bits(bits)}; };
  const std::string broadcast_2_3 = "dimensions 2 and 3 cannot be broadcast";
  // Most refusals break one rule next to a similar case that passes. The view turns [6, 4] with
  // factor 3 into [2, 12], as 6 / 3 = 2 and 4 * 3 = 12. "layernorm scale judged before bias" has a
  // bad scale and no bias, and must report the scale. "slice end overflows" adds 2 to 0xFFFFFFFF,
  // which would wrap to 1 and look valid on a dimension of 4. The last case is refused for surplus
  // inputs, although `infer_shape` itself ignores them.
  const std::vector<RuleCase> cases{
      {"gemm batched left", plain, {{2, 64, 128}, {128, 256}}, {2, 64, 256}, ""},
      {"gemm batched right", plain, {{64, 128}, {3, 128, 32}}, {3, 64, 32}, ""},
      {"gemm inner mismatch", plain, {{64, 128}, {64, 256}}, {}, "GEMM inner dimensions do not match"},
      {"gemm transpose left", left_t, {{128, 64}, {128, 32}}, {64, 32}, ""},
      {"gemm transpose right", right_t, {{64, 128}, {32, 128}}, {64, 32}, ""},
      {"gemm transpose both", GemmOptions{true, true}, {{128, 64}, {32, 128}}, {64, 32}, ""},
      {"gemm left rank one", plain, {{128}, {128, 32}}, {}, "GEMM inputs must have rank at least two"},
      {"gemm right rank one", plain, {{4, 128}, {128}}, {}, "GEMM inputs must have rank at least two"},
      {"gemm batch conflict", plain, {{2, 4, 8}, {3, 8, 4}}, {}, broadcast_2_3},
      {"gemm batch broadcast", plain, {{5, 1, 4, 8}, {3, 8, 2}}, {5, 3, 4, 2}, ""},
      {"gemm one input", plain, {{4, 8}}, {}, "wrong input arity"},
      {"gelu", Gelu{}, {{3, 5, 7}}, {3, 5, 7}, ""},
      {"gelu rank zero", Gelu{}, {{}}, {}, ""},
      {"add", Add{}, {{4, 1, 8}, {3, 8}}, {4, 3, 8}, ""},
      {"add conflict", Add{}, {{2, 3}, {4, 3}}, {}, "dimensions 2 and 4 cannot be broadcast"},
      {"add one input", Add{}, {{2, 3}}, {}, "wrong input arity"},
      {"layernorm vector", LayerNorm{}, {{196, 768}, {768}, {768}}, {196, 768}, ""},
      {"layernorm row", LayerNorm{}, {{196, 768}, {1, 768}, {1, 1, 768}}, {196, 768}, ""},
      {"layernorm column",
       LayerNorm{},
       {{196, 768}, {768, 1}, {768}},
       {},
       "layernorm scale/bias must be last-axis vectors"},
      {"layernorm split",
       LayerNorm{},
       {{196, 768}, {2, 384}, {768}},
       {},
       "layernorm scale/bias must be last-axis vectors"},
      {"layernorm bad bias",
       LayerNorm{},
       {{196, 768}, {768}, {384}},
       {},
       "layernorm scale/bias must be last-axis vectors"},
      {"layernorm rank-zero scale", LayerNorm{}, {{1}, {}, {1}}, {}, "layernorm scale/bias must be last-axis vectors"},
      {"layernorm rank zero", LayerNorm{}, {{}, {1}, {1}}, {}, "layernorm needs an axis"},
      {"layernorm scale judged before bias",
       LayerNorm{},
       {{196, 768}, {768, 1}},
       {},
       "layernorm scale/bias must be last-axis vectors"},
      {"layernorm no bias", LayerNorm{}, {{196, 768}, {768}}, {}, "wrong input arity"},
      {"view", AxisFactorView{0, 1, 3, false}, {{6, 4}}, {2, 12}, ""},
      {"view invalid",
       AxisFactorView{0, 1, 3, true},
       {{6, 4}},
       {},
       "view axes, factor, or output dimensions are invalid"},
      {"slice", AxisSlice{1, 8, 2}, {{4, 10}}, {4, 2}, ""},
      {"slice past end", AxisSlice{1, 9, 2}, {{4, 10}}, {}, "slice lies outside its input"},
      {"slice empty", AxisSlice{1, 0, 0}, {{4, 10}}, {}, "slice lies outside its input"},
      {"slice axis", AxisSlice{2, 0, 1}, {{4, 10}}, {}, "slice lies outside its input"},
      {"slice end overflows", AxisSlice{0, 0xFFFFFFFFu, 2}, {{4, 10}}, {}, "slice lies outside its input"},
      {"attention", attention, {{8, 128, 64}, {8, 256, 64}, {8, 256, 32}}, {8, 128, 32}, ""},
      {"attention sequence mismatch",
       attention,
       {{8, 128, 64}, {8, 255, 64}, {8, 256, 32}},
       {},
       "FlashAttention head or sequence dimensions do not match"},
      {"attention head mismatch",
       attention,
       {{8, 128, 64}, {8, 256, 32}, {8, 256, 32}},
       {},
       "FlashAttention head or sequence dimensions do not match"},
      {"attention rank",
       attention,
       {{128, 64}, {64}, {256, 32}},
       {},
       "FlashAttention inputs must have rank at least two"},
      {"attention key before value broadcast",
       attention,
       {{4, 128, 64}, {2, 256, 64}, {3, 256, 32}},
       {},
       broadcast_2_3},
      {"attention query broadcast", attention, {{5, 1, 128, 64}, {3, 256, 64}, {1, 256, 32}}, {5, 3, 128, 32}, ""},
      {"attention scale -0",
       scaled(0x80000000u),
       {{128, 64}, {256, 64}, {256, 32}},
       {},
       "attention scale must be finite and positive"},
      {"attention scale +0",
       scaled(0),
       {{128, 64}, {256, 64}, {256, 32}},
       {},
       "attention scale must be finite and positive"},
      {"attention scale inf",
       scaled(0x7F800000u),
       {{128, 64}, {256, 64}, {256, 32}},
       {},
       "attention scale must be finite and positive"},
      {"attention scale nan",
       scaled(0x7FC00001u),
       {{128, 64}, {256, 64}, {256, 32}},
       {},
       "attention scale must be finite and positive"},
      {"attention scale negative",
       scaled(0xBF800000u),
       {{128, 64}, {256, 64}, {256, 32}},
       {},
       "attention scale must be finite and positive"},
      {"attention scale subnormal", scaled(1), {{128, 64}, {256, 64}, {256, 32}}, {128, 32}, ""},
      {"repeat", Repeat{}, {{4}}, {}, "repeat result shapes are defined by carried values"},
      {"repeat without inputs", Repeat{}, {}, {}, "repeat result shapes are defined by carried values"},
      {"gelu four inputs", Gelu{}, {{1}, {2}, {3}, {4}}, {}, "wrong input arity"},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure message, since the assertions are shared by the whole table.
    SCOPED_TRACE(c.name);
    Inferred r = infer(c.kind, c.inputs);
    if (c.error.empty()) {
      // A failed `ASSERT` leaves the whole test, so later cases do not run; the check also guards
      // the dereference of `r.result` below.
      ASSERT_TRUE(r.result.has_value()) << r.result.error().message();
      const ValueId id = *r.result;
      // With n inputs on ids 0 to n - 1, the single result must take id n.
      EXPECT_EQ(id, ValueId(static_cast<std::uint32_t>(c.inputs.size())));
      EXPECT_EQ(*r.graph.value_shape(id), TensorShape{c.expected});
      const Operation& op = r.graph.operations().back();
      // The operation is stored with its kind and options unchanged and its inputs in the given
      // order.
      EXPECT_EQ(op.kind, c.kind);
      EXPECT_EQ(op.inputs, r.inputs);
    } else {
      ASSERT_FALSE(r.result.has_value());
      // The table holds only the rule's text; the prefix is what an invalid-shape error puts in
      // front of it.
      EXPECT_EQ(r.result.error().message(), "operation has invalid shapes: " + c.error);
    }
  }
}

TEST(ShapeRules, UnknownInputIsRefusedBeforeShapes) {
  ComputeGraph g;
  const ValueId a = g.host_input("a", {4, 8}).value();
  const ComputeGraph before = g;
  EXPECT_EQ(g.gemm(a, ValueId(4)).error(), GraphError{GraphError::UnknownValue{ValueId(4)}});
  // A repeat could not be inferred here in any case, but the unknown value has to be reported
  // first.
  EXPECT_EQ(g.inferred_result(Repeat{}, {ValueId(3)}).error(), GraphError{GraphError::UnknownValue{ValueId(3)}});
  // `split_heads` needs the input's shape to build its view, and must still name the unknown value
  // instead of a shape rule.
  EXPECT_EQ(g.split_heads(ValueId(9), 2).error(), GraphError{GraphError::UnknownValue{ValueId(9)}});
  EXPECT_EQ(g, before);
  // None of the three refusals took an id, so the first result directly follows input 0.
  EXPECT_EQ(g.gelu(a).value(), ValueId(1));
}

// Chains the named builders so that each result feeds a later step. Attention gives [8, 128, 32],
// which the GEMM with a [32, 32] weight, the normalisation and the addition keep. The slice cuts
// axis 1 to 64, giving [8, 64, 32], and the view moves a factor of 2 from axis 0 to axis 1, giving
// [4, 128, 32].
TEST(ShapeRules, NamedBuildersAppendDefaultKinds) {
  ComputeGraph g;
  const ValueId q = g.host_input("q", {8, 128, 64}).value();
  const ValueId k = g.host_input("k", {8, 256, 64}).value();
  const ValueId v = g.host_input("v", {8, 256, 32}).value();
  const ValueId w = g.parameter("w", {32, 32}).value();
  const ValueId s = g.parameter("s", {32}).value();
  const ValueId o = g.flash_attention(q, k, v).value();
  const ValueId m = g.gemm(o, w).value();
  const ValueId n = g.layer_norm(m, s, s).value();
  const ValueId sum = g.add(n, o).value();
  const ValueId sl = g.slice(sum, AxisSlice{1, 0, 64}).value();
  const ValueId vw = g.view(sl, AxisFactorView{0, 1, 2, false}).value();
  EXPECT_EQ(*g.value_shape(vw), (TensorShape{{4, 128, 32}}));
  // Compared with their options, so a builder that passed something other than the defaults for
  // attention or GEMM would fail.
  const std::vector<OperationKind> kinds{
      AttentionOptions{}, GemmOptions{}, LayerNorm{}, Add{}, AxisSlice{1, 0, 64}, AxisFactorView{0, 1, 2, false}};
  ASSERT_EQ(g.operations().size(), kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(g.operations()[i].kind, kinds[i]) << i;
    EXPECT_EQ(g.operations()[i].id, OperationId(static_cast<std::uint32_t>(i)));
  }
  // The same value may serve as scale and bias, and both positions are kept.
  EXPECT_EQ(g.operations()[2].inputs, (std::vector<ValueId>{m, s, s}));
}

TEST(ShapeRules, SplitHeads) {
  ComputeGraph g;
  const ValueId x = g.host_input("x", {1, 196, 768}).value();
  const ValueId flat = g.host_input("flat", {196, 768}).value();
  const ComputeGraph before = g;
  // 768 is not divisible by 7, so the view is refused.
  EXPECT_EQ(g.split_heads(x, 7).error().message(),
            "operation has invalid shapes: view axes, factor, or output dimensions are invalid");
  // Zero heads must come back as an error, not end in a division by zero.
  EXPECT_EQ(g.split_heads(x, 0).error().message(),
            "operation has invalid shapes: view axes, factor, or output dimensions are invalid");
  // Rank is judged by `split_heads` itself with its own text. 768 divides evenly by 12, so the
  // missing batch axis is what is wrong.
  EXPECT_EQ(g.split_heads(flat, 12).error().message(),
            "operation has invalid shapes: split_heads requires [batch, rows, channels] input");
  EXPECT_EQ(g, before);

  const ValueId heads = g.split_heads(x, 12).value();
  // The heads move into the batch axis: 1 * 12 = 12 batches and 768 / 12 = 64 channels each, with
  // the 196 rows untouched.
  EXPECT_EQ(*g.value_shape(heads), (TensorShape{{12, 196, 64}}));
  EXPECT_EQ(g.operations().back().kind, OperationKind(AxisFactorView{2, 0, 12, false}));

  // The channels divide evenly, 0x10000 / 0x10000 = 1, so the refusal rests on the batch alone:
  // 0x10000 * 0x10000 is 2^32, one more than 32 bits can hold.
  const ValueId big = g.host_input("big", {0x10000, 4, 0x10000}).value();
  EXPECT_FALSE(g.split_heads(big, 0x10000));  // batch x heads beyond 32 bits
}

// Inputs and results stay empty; the walk tests tell operations apart by id.
Operation op(std::uint32_t id, OperationKind kind = Gelu{}) {
  return Operation{OperationId(id), {}, {}, std::move(kind)};
}

// Count and input counts keep their defaults, because only the nesting of the lists matters here.
Operation repeat_of(std::uint32_t id, std::vector<Operation> body) {
  Repeat r;
  r.body.operations = std::move(body);
  return op(id, std::move(r));
}

// Walks the named reference, since `OperationWalk` deletes its constructor for rvalue lists. A
// temporary passed by a caller lives until this function has returned.
std::vector<std::uint32_t> walk_ids(const std::vector<Operation>& list) {
  std::vector<std::uint32_t> ids;
  for (const Operation& o : OperationWalk(list)) ids.push_back(o.id.value);
  return ids;
}

TEST(OperationWalk, PreOrderThroughNestedBodies) {
  // [A, R, B] with R's body [C, D] walks A, R, C, D, B.
  EXPECT_EQ(walk_ids({op(0), repeat_of(3, {op(1), op(2)}), op(4)}), (std::vector<std::uint32_t>{0, 3, 1, 2, 4}));
  // A repeat inside a body: outer, body up to inner, inner, inner body, rest of outer, rest of top.
  const std::vector<Operation> nested{op(0), repeat_of(10, {op(1), repeat_of(4, {op(2), op(3)}), op(5)}), op(11),
                                      repeat_of(12, {})};
  // The ids are not in walk order, which shows that position decides and not id. The final repeat
  // has an empty body, so the walk must step in and out of it without returning anything.
  EXPECT_EQ(walk_ids(nested), (std::vector<std::uint32_t>{0, 10, 1, 4, 2, 3, 5, 11, 12}));
  EXPECT_TRUE(walk_ids({}).empty());
  // Each repeat is the last entry of its list, so after the innermost operation several lists end
  // at once.
  EXPECT_EQ(walk_ids({repeat_of(2, {repeat_of(1, {op(0)})})}), (std::vector<std::uint32_t>{2, 1, 0}));

  ComputeGraph g;
  const ValueId x = g.host_input("x", {2, 2}).value();
  const ValueId y = g.gelu(x).value();
  g.add(x, y).value();
  std::vector<std::string_view> names;
  // Inputs are not operations, so `x` does not show up and the walk yields just the two appended
  // ones.
  for (const Operation& o : g.walk_operations()) names.push_back(kind_name(o.kind));
  EXPECT_EQ(names, (std::vector<std::string_view>{"Gelu", "Add"}));
}

TEST(OperationKind, NamesAndDebugText) {
  // The text names the kind and not the type behind it: `AxisFactorView` is "View" and
  // `AttentionOptions` is "FlashAttention".
  EXPECT_EQ(kind_name(OperationKind(AxisFactorView{})), "View");
  EXPECT_EQ(kind_name(OperationKind(AttentionOptions{})), "FlashAttention");
  EXPECT_EQ(kind_name(OperationKind(Repeat{})), "Repeat");
  EXPECT_EQ(support::debug(ValueId(7)), "ValueId(7)");
  // An optional wraps the text of its value, so the output nests.
  EXPECT_EQ(support::debug(std::optional<OperationId>(OperationId(3))), "Some(OperationId(3))");
  // An explicit scale prints its bit pattern as an integer, so bits 5 read as 5 and not as the
  // tiny float they encode.
  EXPECT_EQ(support::debug(AttentionOptions{true, AttentionScale::value_bits(5)}),
            "AttentionOptions { causal: true, scale: ValueBits(5) }");
}

}  // namespace
