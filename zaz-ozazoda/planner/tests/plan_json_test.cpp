/*
 * Checks that operator plans survive the trip to JSON text and back, and pins down the exact text
 * and error messages. A shared list of sample plans feeds the tests, several of which pick entries
 * by position, so the order of that list matters. The reader tests turn a good plan into a JSON
 * value, edit it, dump it to text and read that text again, so each edit passes through both the
 * parser and the typed reader. Small helpers find or replace object members in place.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "support/json.h"
#include "zaz-ozazoda/planner/plan.h"
#include "zaz-ozazoda/planner/tests/plan_fixture.h"

namespace zaz_ozazoda::planner::testing {
namespace {

namespace json = support::json;

// Reading has two stages: text to JSON value, then value to plan. An error from the first is
// passed on unchanged and the second is not tried, so callers see one result type for both.
json::Result<OperatorPlan> read_text(std::string_view text) {
  auto doc = json::parse_plain(text);
  if (!doc) return std::unexpected(doc.error());
  return json::from_value<OperatorPlan>(*doc);
}

// Replaces (or adds) member `key` of an object value.
void set(json::Value& object, const std::string& key, json::Value value) {
  // An existing key keeps its position and only its value changes. A new key goes to the end,
  // which can move the other members, so references into this object taken earlier may no longer
  // be valid after an insertion.
  for (auto& [k, v] : object.as_object()) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  object.as_object().emplace_back(key, std::move(value));
}
// Returns a reference into the object, so writing through it edits the document itself. A missing
// key records a test failure and hands back the object, which lets the caller go on with a valid
// reference while the test still fails.
json::Value& member(json::Value& object, const std::string& key) {
  for (auto& [k, v] : object.as_object()) {
    if (k == key) return v;
  }
  ADD_FAILURE() << "no member " << key;
  return object;
}

// Tests use fixed positions in this list: 0 to 2 are blocked GEMMs, 3 Gelu, 4 Add, 5 LayerNorm, 6
// View, 7 Slice, 8 pointwise attention, 9 and 10 the Attention dispatch. Add new plans at the end,
// and keep each one different from the rest, since one test requires all entries to be distinct.
std::vector<OperatorPlan> every_variant() {
  const TensorFormat rm{Precision::f16(), row_major(4)};
  const TensorFormat f8{Precision::f8f143(-3), row_major(4)};
  std::vector<OperatorPlan> plans;
  plans.push_back(normal_gemm(4));
  // The numbers are, in order, row, column and inner partitions, then result row and column
  // partitions. This entry is therefore written as 2, 2, 4, 1, 1 with staging {"Batched":3}, which
  // the canonical form test looks for.
  plans.push_back(normal_gemm(4, plan::distribution::ParallelReduction{2, 2, 4, 1, 1, *mid::ReductionStaging::batched(3)}));
  auto swapped = normal_gemm(4, plan::distribution::ParallelReduction{1, 4, 2, 1, 1, mid::ReductionStaging::streamed()});
  // std::get throws if the dispatch holds another alternative, so this edit relies on normal_gemm
  // having built a BlockedGemm.
  std::get<plan::dispatch::BlockedGemm>(swapped.dispatch.value).orientation = GemmOrientation::Swapped;
  swapped.requirements.inputs[1].local_staging = plan::LocalOperandStaging::MatchRemote;
  plans.push_back(swapped);
  plans.push_back(pointwise_plan(plan::family::Gelu{}, kernel::TileKernelSpec::Gelu{}, {rm}, rm,
                                 plan::aliasing::MayAliasInputs{{0}}));
  plans.push_back(pointwise_plan(plan::family::Add{}, kernel::TileKernelSpec::Add{}, {rm, f8}, rm,
                                 plan::aliasing::MayAliasInputs{{}}));
  // The pointwise helper is used here for its requirements; the dispatch it sets is replaced on
  // the next line. View and Slice below do the same, which is why an empty kernel is enough for
  // them.
  auto norm = pointwise_plan(plan::family::LayerNorm{}, kernel::TileKernelSpec::LayerNorm{}, {rm, rm, rm}, rm);
  norm.dispatch = plan::dispatch::LayerNorm{4};
  plans.push_back(norm);
  auto view = pointwise_plan(plan::family::View{tensor::AxisFactorView{1, 0, 4, true}}, {}, {rm}, rm);
  view.dispatch = plan::dispatch::View{};
  plans.push_back(view);
  auto slice = pointwise_plan(plan::family::Slice{graph::AxisSlice{1, 2, 3}}, {}, {rm}, rm);
  slice.dispatch = plan::dispatch::View{};
  plans.push_back(slice);
  // 0.125 is a power of two and exact as a float, so writing it as decimal text and reading it
  // back can give an equal value.
  const graph::AttentionOptions options{false, graph::AttentionScale::value(0.125f)};
  plans.push_back(pointwise_plan(plan::family::FlashAttention{options, kernel::AccumulationPrecision::F32},
                                 kernel::TileKernelSpec::FlashAttention{options, kernel::AccumulationPrecision::F32},
                                 {rm, rm, rm}, rm));
  // This is a copy of the plan just added, so the operator and formats stay the same and only the
  // dispatch and one requirement change. The pointwise entry in the list is not affected.
  auto attention = plans.back();
  attention.dispatch = plan::dispatch::Attention{{std::nullopt, std::int8_t{-4}}, plan::ProductGrid{2, 3, 4},
                                                  std::nullopt, true, 128, 64, 80, true};
  attention.requirements.inputs[0].materialization = plan::OperandMaterialization::DispatchSlices;
  plans.push_back(attention);
  // Copied after the materialization edit above, so the first input asks for DispatchSlices here
  // too.
  auto flash = attention;
  flash.dispatch = plan::dispatch::Attention{{}, std::nullopt, std::nullopt, false, 64, 64, 64};
  plans.push_back(flash);
  return plans;
}

TEST(PlanJson, EveryVariantReadsBackEqualFromObjectAndArrayForms) {
  for (const auto& plan : every_variant()) {
    const std::string text = plan::to_json_text(plan);
    SCOPED_TRACE(text);
    // The writer emits compact text. The check works because no name or string in these plans
    // contains a space itself.
    EXPECT_EQ(text.find(' '), std::string::npos);
    auto back = read_text(text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, plan);
    // Equal plans must hash equally, or a plan read from text could not be found in a hash
    // container holding the original.
    EXPECT_EQ(plan::hash_value(*back), plan::hash_value(plan));

    const json::Value doc = json::to_value(plan);
    // A plan may also be given as an array of its three fields. The elements are taken by
    // position, so this relies on the writer putting operator, dispatch and requirements in that
    // order.
    const json::Value array = json::Array{doc.as_object()[0].second, doc.as_object()[1].second, doc.as_object()[2].second};
    auto from_array = read_text(json::dump(array));
    ASSERT_TRUE(from_array.has_value()) << from_array.error().message();
    EXPECT_EQ(*from_array, plan);
  }
}

TEST(PlanJson, WritesTheCanonicalForm) {
  const auto plans = every_variant();
  const std::string gemm = plan::to_json_text(plans[0]);
  // rfind with position 0 can only match at the very start, so this is a prefix test: 0 means the
  // text begins with the literal, and npos means it does not.
  EXPECT_EQ(gemm.rfind(R"({"operator":{"Gemm":{"options":{"transpose_left":false,"transpose_right":false},)"
                       R"("multiply":"F16","accumulate":"F16"}},"dispatch":{"BlockedGemm":{"inner_block":64,)"
                       R"("output_column_block":64,"orientation":"Normal","distribution":"OutputStationary"}},)"
                       R"("requirements":{"inputs":[{"format":)",
                       0),
            0u)
      << gemm;
  EXPECT_NE(gemm.find(R"("local_staging":"Direct","materialization":"DispatchSlices"})"), std::string::npos);
  EXPECT_NE(gemm.find(R"("output_aliasing":"Fresh"})"), std::string::npos);

  const std::string view = plan::to_json_text(plans[6]);
  EXPECT_EQ(view.rfind(R"({"operator":{"View":{"split_axis":1,"merge_axis":0,"factor":4,"reversed":true}},)"
                       R"("dispatch":"View",)",
                       0),
            0u)
      << view;
  EXPECT_NE(plan::to_json_text(plans[3]).find(R"("output_aliasing":{"MayAliasInputs":[0]})"), std::string::npos);
  // The sample dispatch has no first scale and no probability value, and both are written as null
  // instead of being left out; the second scale appears as -4.
  EXPECT_NE(plan::to_json_text(plans[9]).find(R"({"Attention":{"fp8_scales":[null,-4],)"
                                              R"("query_key":{"rows":2,"columns":3,"inner":4},"probability_value":null,)"
                                              R"("materialized":true,"key_block_rows":128,)"
                                              R"("padded_query_dimension":64,"padded_value_dimension":80,)"
                                              R"("direct_operands":true}})"),
            std::string::npos);
  EXPECT_NE(plan::to_json_text(plans[1]).find(R"("distribution":{"ParallelReduction":{"row_partitions":2,)"
                                              R"("column_partitions":2,"inner_partitions":4,"result_row_partitions":1,)"
                                              R"("result_column_partitions":1,"reduction_staging":{"Batched":3}}})"),
            std::string::npos);
}

TEST(PlanJson, EqualityAndHashSeeEveryField) {
  const auto plans = every_variant();
  // The set drops a plan that equals an earlier one, so a size equal to the list's proves that all
  // samples differ from each other.
  std::unordered_set<OperatorPlan> set(plans.begin(), plans.end());
  EXPECT_EQ(set.size(), plans.size());
  auto scaled = plans[4];
  // The precision argument goes from -3 to -2, a change deep inside the second input's format.
  // Equality has to look that far down to tell the plans apart.
  scaled.requirements.inputs[1].format.precision = Precision::f8f143(-2);
  EXPECT_NE(scaled, plans[4]);
  auto staged = plans[0];
  staged.requirements.inputs[1].local_staging = plan::LocalOperandStaging::MatchRemote;
  EXPECT_NE(staged, plans[0]);
  EXPECT_EQ(set.count(plans[2]), 1u);
}

// Each case edits the written form of a base plan, then reads it.
struct EditCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything; each one works
  // only on the document passed to it.
  void (*edit)(json::Value& plan);
  const char* error;  // empty: the read must give the base plan back
};

// Works only for plans whose dispatch is a BlockedGemm, such as the base plan below. The reference
// points into the given document, so setting a key through it edits the plan.
json::Value& dispatch_content(json::Value& plan) { return member(member(plan, "dispatch"), "BlockedGemm"); }

TEST(PlanJson, ReaderRulesAndMessages) {
  // Entry 0 is the GEMM with the OutputStationary distribution. The cases that rewrite that
  // distribution in another accepted spelling can therefore expect the base plan back.
  const OperatorPlan base = every_variant()[0];
  const EditCase cases[] = {
      {"extra key skipped", [](json::Value& p) { set(p, "comment", "x"); }, ""},
      {"missing dispatch",
       [](json::Value& p) { std::erase_if(p.as_object(), [](const auto& m) { return m.first == "dispatch"; }); },
       "missing field `dispatch`"},
      {"missing operator and requirements",
       [](json::Value& p) {
         // Only the dispatch is left, so two fields are missing; the expected message names just
         // the operator, which comes first.
         std::erase_if(p.as_object(), [](const auto& m) { return m.first != "dispatch"; });
       },
       "missing field `operator`"},
      {"dispatch error wins over operator error",
       [](json::Value& p) {
         set(p, "operator", 5);
         set(p, "dispatch", "Nonsense");
       },
       "unknown variant `Nonsense`, expected one of `LayerNorm`, `Pointwise`, `BlockedGemm`, `Attention`, `View`"},
      {"operator not a variant", [](json::Value& p) { set(p, "operator", 5); },
       "invalid type: integer `5`, expected string or map"},
      {"plan not a record", [](json::Value& p) { p = json::Value(true); },
       "invalid type: boolean `true`, expected struct OperatorPlan"},
      {"two elements",
       [](json::Value& p) { p = json::Array{p.as_object()[0].second, p.as_object()[1].second}; },
       "invalid length 2, expected struct OperatorPlan with 3 elements"},
      {"four elements",
       [](json::Value& p) {
         // All three real fields come first and are valid, so the fourth element alone causes the
         // error. The array is built from copies before it replaces the object those copies came
         // from.
         p = json::Array{p.as_object()[0].second, p.as_object()[1].second, p.as_object()[2].second, 0};
       },
       "invalid length 4, expected fewer elements in array"},
      {"stationary as object with null", [](json::Value& p) { set(dispatch_content(p), "distribution", json::tagged("OutputStationary", nullptr)); }, ""},
      {"stationary with content 0", [](json::Value& p) { set(dispatch_content(p), "distribution", json::tagged("OutputStationary", 0)); },
       "invalid type: integer `0`, expected unit variant"},
      {"parallel reduction as string", [](json::Value& p) { set(dispatch_content(p), "distribution", "ParallelReduction"); },
       "invalid type: unit variant, expected struct variant"},
      {"parallel reduction with array content",
       [](json::Value& p) {
         set(dispatch_content(p), "distribution",
             json::tagged("ParallelReduction", json::Array{1, 1, 2, 1, 1, "Complete"}));
       },
       "invalid type: sequence, expected struct variant"},
      {"two-key orientation",
       [](json::Value& p) {
         // An object is a list of key and value pairs, so it can hold two variant names at once.
         // The reader must refuse it and not pick one of them, although each name is valid alone.
         json::Object both;
         both.emplace_back("Normal", nullptr);
         both.emplace_back("Swapped", nullptr);
         set(dispatch_content(p), "orientation", both);
       },
       "invalid value: map, expected map with a single key"},
      {"lower-case orientation", [](json::Value& p) { set(dispatch_content(p), "orientation", "normal"); },
       "unknown variant `normal`, expected `Normal` or `Swapped`"},
      {"inner block at u32 max", [](json::Value& p) { set(dispatch_content(p), "inner_block", 4294967295u); }, "~"},
      {"inner block beyond u32", [](json::Value& p) { set(dispatch_content(p), "inner_block", 4294967296u); },
       "invalid value: integer `4294967296`, expected u32"},
      {"requirements as two elements",
       [](json::Value& p) {
         // The reference stays usable after the assignment because the value is replaced in place,
         // and the two elements are copied before the old object is dropped.
         auto& r = member(p, "requirements");
         r = json::Array{r.as_object()[0].second, r.as_object()[1].second};
       },
       "invalid length 2, expected struct StorageRequirements with 3 elements"},
      {"inputs not a list", [](json::Value& p) { set(member(p, "requirements"), "inputs", 3); },
       "invalid type: integer `3`, expected a sequence"},
      {"alias list as string", [](json::Value& p) { set(member(p, "requirements"), "output_aliasing", "MayAliasInputs"); },
       "invalid type: unit variant, expected newtype variant"},
      {"requirement not a record", [](json::Value& p) { set(member(p, "requirements"), "output", "Direct"); },
       "invalid type: string \"Direct\", expected struct OperandRequirement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a newly written document, so an edit made by one case cannot reach the
    // next.
    json::Value doc = json::to_value(base);
    c.edit(doc);
    auto read = read_text(json::dump(doc));
    // The error column has three meanings: empty expects the base plan back, "~" expects a
    // successful read only, and other text must match the message exactly.
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(*read, base);
    } else if (std::string(c.error) == "~") {
      // The "~" case sets the inner block to 4294967295, the largest u32. The read succeeds but
      // the plan no longer equals the base, so equality is not checked; one more, 4294967296, is
      // refused in the next case.
      EXPECT_TRUE(read.has_value()) << read.error().message();
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

TEST(PlanJson, RepeatedKeyReadsTheLastValue) {
  // Entry 3 is the Gelu plan. Its text starts with the brace that opens the plan, so inserting at
  // index 1 puts the extra key ahead of the others.
  const OperatorPlan base = every_variant()[3];
  std::string text = plan::to_json_text(base);
  // Give "operator" twice: a bad value first, the real one last.
  text.insert(1, R"("operator":"Nonsense",)");
  // Success shows that the earlier value is dropped without stopping the read, even though it
  // names no operator.
  auto read = read_text(text);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, base);
}

TEST(PlanJson, AttentionFieldsAndScales) {
  const OperatorPlan base = every_variant()[9];
  // The reference return type has to be written out. With a deduced type the lambda would return a
  // copy, and the edits below would not reach the document.
  auto attention = [](json::Value& p) -> json::Value& { return member(member(p, "dispatch"), "Attention"); };
  {
    json::Value doc = json::to_value(base);
    auto& a = attention(doc);
    // The base plan has a query_key and sets direct_operands to true. Reading back nothing and
    // false therefore shows that the values come from the missing keys and not from the base.
    std::erase_if(a.as_object(),
                  [](const auto& m) { return m.first == "query_key" || m.first == "direct_operands"; });
    auto read = read_text(json::dump(doc));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    const auto& d = std::get<plan::dispatch::Attention>(read->dispatch.value);
    EXPECT_FALSE(d.query_key.has_value());
    EXPECT_FALSE(d.direct_operands);  // a plan saved before the field reads as prepared
    // This key was not removed: it is present as null, so null and absence both read as no value.
    EXPECT_FALSE(d.probability_value.has_value());
    EXPECT_EQ(d.fp8_scales[0], std::nullopt);
    EXPECT_EQ(d.fp8_scales[1], std::optional<std::int8_t>(-4));
  }
  const struct {
    const char* key;
    // A null here marks a removal, so this table cannot express a case that writes null to a key.
    // The two removals show that these fields are required, unlike query_key and direct_operands
    // above.
    json::Value value;  // null: remove the key
    const char* error;
  } cases[] = {
      {"fp8_scales", nullptr, "missing field `fp8_scales`"},
      {"materialized", nullptr, "missing field `materialized`"},
      {"fp8_scales", json::Array{1}, "invalid length 1, expected an array of length 2"},
      {"fp8_scales", json::Array{1, 2, 3}, "invalid length 3, expected fewer elements in array"},
      {"fp8_scales", json::Array{200, 1}, "invalid value: integer `200`, expected i8"},
  };
  // The array cases cover one element too few, one too many, and a value out of range: 200 is
  // above 127, the largest i8.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    json::Value doc = json::to_value(base);
    auto& a = attention(doc);
    if (c.value.is_null()) std::erase_if(a.as_object(), [&](const auto& m) { return m.first == c.key; });
    else set(a, c.key, c.value);
    auto read = read_text(json::dump(doc));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), c.error);
  }
  // Entry 5 is the LayerNorm plan with 4 parts. The edit stores 65536, one above the u16 maximum
  // of 65535, so the reader must refuse the number and not wrap it to 0.
  json::Value norm = json::to_value(every_variant()[5]);
  set(member(member(norm, "dispatch"), "LayerNorm"), "parts", 65536);
  auto read = read_text(json::dump(norm));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "invalid value: integer `65536`, expected u16");
}

}  // namespace
}  // namespace zaz_ozazoda::planner::testing
