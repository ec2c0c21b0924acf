/*
 * Pins the JSON form and the readable text of tile kernel specs and their small enumerations. A
 * table with one spec per variant is written, read back and compared, which shows that reader and
 * writer agree with each other. Agreement alone would not notice both changing together, so
 * further tests compare against literal strings: exact output, accepted input variations and the
 * wording of errors. The debug tests do the same for the readable text.
 */
#include "zaz-ozazoda/kernel/tile_kernel_spec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/debug.h"
#include "support/json.h"
#include "zaz-ozazoda/tensor/tests/json_cases.h"

namespace {

namespace json = support::json;
using namespace zaz_ozazoda::kernel;
using zaz_ozazoda::graph::AttentionOptions;
using zaz_ozazoda::graph::AttentionScale;
using zaz_ozazoda::tensor::AxisTiling;
using zaz_ozazoda::tensor::BlockMajorOrder;
using zaz_ozazoda::tensor::ElementOrder;
using zaz_ozazoda::tensor::Layout;
using zaz_ozazoda::tensor::MemoryClass;
using zaz_ozazoda::tensor::Padding;
using zaz_ozazoda::tensor::Precision;
using zaz_ozazoda::tensor::TensorAxis;
using zaz_ozazoda::tensor::TensorTiling;
using Spec = TileKernelSpec;

// The same number is the tiling's tile count and the partition count of axis 0, so the two stay
// consistent for any argument.
Layout row_major_over(std::uint16_t tiles) {
  return Layout{ElementOrder::row_major(),
                TensorTiling{tiles, 1, {AxisTiling{.axis = TensorAxis::from_start(0), .partitions = tiles}}},
                MemoryClass::Ipu21Standard};
}

// A layout with every tiling field away from its default.
Layout blocked_two_axis_layout() {
  // The two axes count from opposite ends, use different padding rules, and one sets the last
  // optional field while the other leaves it empty, so one round trip covers both sides of each
  // choice.
  return Layout{ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16)),
                TensorTiling{8, 2,
                             {AxisTiling{TensorAxis::from_end(1), 2, 1, 16, 32, 16, Padding::Zero, 4},
                              AxisTiling{TensorAxis::from_start(0), 2, 2, 1, 1, 1, Padding::Reject, std::nullopt}}},
                MemoryClass::Ipu21Interleaved};
}

// One spec of every variant, in declaration order.
std::vector<Spec> every_variant() {
  // EveryVariantRoundTrips compares each position with the variant index, so a new variant needs
  // an entry at its declared place. Some values sit on edges: 65535 is the largest u16, and 0.125
  // is exact in binary, so equality after the trip through text is a fair demand.
  return {
      Spec::FillZero{8, 16, true},
      Spec::Gemm{Precision::f8f143(-3), AccumulationPrecision::F16, GemmKernelMode::Accumulate,
                 GemmWeightLoad::Interleaved, 64, 16},
      Spec::Gelu{},
      Spec::BiasGelu{},
      Spec::AddLayerNorm{},
      Spec::LayerNorm{},
      Spec::LayerNormMoments{},
      Spec::AddLayerNormMoments{},
      Spec::LayerNormApply{3},
      Spec::ReductionSum{65535},
      Spec::Add{},
      Spec::FlashAttention{AttentionOptions{true, AttentionScale::value(0.125f)}, AccumulationPrecision::F32},
      Spec::AttentionSoftmax{64, 196, 208},
      Spec::AttentionMerge{64, 80, true, false},
      Spec::Cast{Precision::f16(), Precision::f8f143(2)},
      Spec::Rearrange{row_major_over(4), blocked_two_axis_layout()},
  };
}

TEST(TileKernelSpecJson, EveryVariantRoundTrips) {
  const auto specs = every_variant();
  // Fails when a variant name has no entry in the table, and stops before the loop relies on
  // matching positions.
  ASSERT_EQ(specs.size(), Spec::kNames.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const Spec& spec = specs[i];
    EXPECT_EQ(spec.value.index(), i);
    const std::string text = json::to_string(spec);
    // Adds the JSON text to any failure below, which tells which of the specs broke.
    SCOPED_TRACE(text);
    auto read = json::from_string<Spec>(text);
    // Must stop the test on failure, because the next check dereferences the result.
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, spec);
    // Comparing against all the other specs shows that equality can fail, without which the
    // round-trip check would prove nothing.
    for (std::size_t j = 0; j < specs.size(); ++j) {
      if (j != i) {
        EXPECT_NE(spec, specs[j]);
      }
    }
  }
}

TEST(TileKernelSpecJson, WrittenForms) {
  // A variant without fields is a bare string; one with fields is an object whose single key is
  // the variant name.
  EXPECT_EQ(json::to_string(Spec(Spec::Gelu{})), R"("Gelu")");
  EXPECT_EQ(json::to_string(Spec(Spec::FillZero{8, 16, false})),
            R"({"FillZero":{"offset":8,"bytes":16,"padding_only":false}})");
  EXPECT_EQ(json::to_string(Spec(Spec::Gemm{Precision::f16(), AccumulationPrecision::F32, GemmKernelMode::Initialize,
                                            GemmWeightLoad::Standard, 128, 32})),
            R"({"Gemm":{"multiply":"F16","accumulate":"F32","mode":"Initialize","weights":"Standard",)"
            R"("inner_block":128,"output_columns":32}})");
  // Default options are written out in full and not left off: causal is false and the scale
  // appears by name.
  EXPECT_EQ(json::to_string(Spec(Spec::FlashAttention{AttentionOptions{}, AccumulationPrecision::F16})),
            R"({"FlashAttention":{"options":{"causal":false,"scale":"InverseSqrtQueryWidth"},"accumulate":"F16"}})");
  // FP8 carries a scale exponent and so becomes an object, while F32 stays a bare string.
  EXPECT_EQ(json::to_string(Spec(Spec::Cast{Precision::f8f143(-1), Precision::f32()})),
            R"({"Cast":{"from":{"F8F143":{"scale_exponent":-1}},"to":"F32"}})");
}

TEST(TileKernelSpecJson, ReadingRules) {
  // Built from kNames, so the expected message for an unknown variant follows the table when
  // variants are added.
  std::string all_names;
  for (auto name : Spec::kNames) all_names += (all_names.empty() ? "`" : ", `") + std::string(name) + "`";
  struct Case {
    const char* text;
    std::optional<Spec> expected;
    std::string error;
  };
  // Accepted input may be looser than written output: null stands for no content, unknown fields
  // are skipped, and an array supplies fields in declared order. Rejected numbers lie just outside
  // their type, such as 65536 for u16 and 4294967296, which is 2^32, for u32. A repeated field is
  // an error even though its name is known.
  const std::vector<Case> cases{
      {R"("Gelu")", Spec::Gelu{}, ""},
      {R"({"Add":null})", Spec::Add{}, ""},
      {R"({"ReductionSum":{"partials":2,"extra":1}})", Spec::ReductionSum{2}, ""},
      {R"({"AttentionMerge":[64,64,false,true]})", Spec::AttentionMerge{64, 64, false, true}, ""},
      {R"({"LayerNormApply":{"parts":4}})", Spec::LayerNormApply{4}, ""},
      {R"("Softmax")", std::nullopt, "unknown variant `Softmax`, expected one of " + all_names},
      {R"({"FillZero":{"offset":8,"bytes":16}})", std::nullopt, "missing field `padding_only`"},
      {R"({"Cast":{"from":"F16","to":"F16","from":"F32"}})", std::nullopt, "duplicate field `from`"},
      {R"({"ReductionSum":{"partials":65536}})", std::nullopt, "invalid value: integer `65536`, expected u16"},
      {R"({"AttentionSoftmax":{"head_dimension":-1,"key_columns":1,"padded_key_columns":1}})", std::nullopt,
       "invalid value: integer `-1`, expected u32"},
      {R"({"AttentionSoftmax":{"head_dimension":4294967296,"key_columns":1,"padded_key_columns":1}})", std::nullopt,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"Gemm":{"multiply":"F16","accumulate":"F64","mode":"Initialize","weights":"Standard",)"
       R"("inner_block":1,"output_columns":1}})",
       std::nullopt, "unknown variant `F64`, expected `F16` or `F32`"},
      {R"(7)", std::nullopt, "invalid type: integer `7`, expected string or map"},
  };
  for (const Case& c : cases) zaz_ozazoda::testing::expect_read<Spec>(c.text, c.expected, c.error);
  // Shape errors of the tag itself are refused whatever their wording.
  for (const char* text : {R"("FillZero")", R"({"Gelu":{}})", R"({"Gelu":null,"Add":null})", R"({"Cast":5})"}) {
    // In turn: a variant with fields given as a bare name, a fieldless one given an object, two
    // tags in one object, and a number where fields belong.
    EXPECT_FALSE(json::from_string<Spec>(text).has_value()) << text;
  }
}

TEST(TileKernelSpecJson, SmallEnumerations) {
  EXPECT_EQ(json::to_string(GemmWeightLoad::Interleaved), R"("Interleaved")");
  // Enumerations accept the tagged form with null as well as the bare string.
  EXPECT_EQ(json::from_string<GemmKernelMode>(R"({"Accumulate":null})"), GemmKernelMode::Accumulate);
  EXPECT_EQ(json::from_string<AccumulationPrecision>(R"("F16")"), AccumulationPrecision::F16);
  // With two names the message joins them with "or", unlike the "one of" list for the many kernel
  // variants.
  EXPECT_EQ(json::from_string<GemmKernelMode>(R"("Overwrite")").error().message(),
            "unknown variant `Overwrite`, expected `Initialize` or `Accumulate`");
}

TEST(TileKernelSpecDebug, NameThenFieldsInOrder) {
  // No braces follow the name when there are no fields.
  EXPECT_EQ(support::debug(Spec(Spec::Gelu{})), "Gelu");
  EXPECT_EQ(support::debug(Spec(Spec::ReductionSum{2})), "ReductionSum { partials: 2 }");
  EXPECT_EQ(support::debug(Spec(Spec::Gemm{Precision::f16(), AccumulationPrecision::F32, GemmKernelMode::Initialize,
                                           GemmWeightLoad::Standard, 64, 16})),
            "Gemm { multiply: F16, accumulate: F32, mode: Initialize, weights: Standard, inner_block: 64, "
            "output_columns: 16 }");
  // A nested precision prints in the same style, with its own braces inside the outer ones.
  EXPECT_EQ(support::debug(Spec(Spec::Cast{Precision::f16(), Precision::f8f143(-3)})),
            "Cast { from: F16, to: F8F143 { scale_exponent: -3 } }");
  EXPECT_EQ(support::debug(Spec(Spec::AttentionMerge{64, 80, true, false})),
            "AttentionMerge { value_dimension: 64, padded_value_dimension: 80, initial: true, final_block: false }");
  // The name depends on the variant alone, so default-built fields are enough.
  EXPECT_EQ(Spec(Spec::Rearrange{}).name(), "Rearrange");
}

}  // namespace
