/*
 * Checks how a device's output image is judged against host reference values: within a tolerance,
 * by cosine similarity per embedding, against one constant, or byte for byte against an earlier
 * run. Small fixtures describe an output twice, as shards on tiles and as slices of a host
 * binding, and pack chosen values into the bytes a device would return. Tests then change a value,
 * a shard, a slice or the byte count and expect either the largest absolute error or an exact
 * error message. Because messages are compared as text, their wording, element order and float
 * formatting are part of what is tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "korvel/diagnostic/compare.h"
#include "korvel/diagnostic/float_text.h"
#include "korvel/tests/row_shards.h"
#include "support/parallel.h"
#include "zaz-ozazoda/tensor/element_codes.h"

namespace {

using namespace korvel::diagnostic;
namespace low = zaz_ozazoda::low;
using ipu_package::Binding;
using ipu_package::RegionSlice;
using zaz_ozazoda::graph::ValueId;
using zaz_ozazoda::tensor::Precision;
using zaz_ozazoda::tensor::ShardExtent;
using Bytes = std::vector<std::uint8_t>;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

using korvel::testing::row_shard;

// An application whose second output binding is "output.0", a rows x columns
// matrix in two row halves on tiles 5 and 6, every row padded by one element.
// The first output binding is 8 bytes long, so "output.0" starts at 8.
struct Output {
  // Maps tile regions to byte offsets in the host output. Verification joins it to `description`
  // by tile and address, so a test that changes one side without the other provokes a layout
  // error.
  ipu_package::Application application;
  DiagnosticTensor description;

  // `rows` must be even, since both slices get the same `half_bytes`. For 4 x 3 F16, a padded row
  // is 4 * 2 = 8 bytes and a half is 16, so the second slice starts 16 bytes into the binding and
  // the whole host output is 8 + 32 = 40 bytes.
  Output(std::uint32_t rows, std::uint32_t columns, Precision precision) {
    const std::uint32_t w = precision.element_bytes();
    const std::uint32_t half = rows / 2;
    const std::uint64_t half_bytes = std::uint64_t{half} * (columns + 1) * w;
    // The shards split the rows as [0, half) and [half, rows). The stride of `columns + 1` is what
    // leaves one padding element after each row, and it has to agree with the stride used in
    // `half_bytes`.
    description = DiagnosticTensor{"output.0",
                                   {{rows, columns}},
                                   {row_shard(1, precision, {rows, columns}, 0, half, columns + 1, 5, 0x1000),
                                    row_shard(2, precision, {rows, columns}, half, rows, columns + 1, 6, 0x2000)},
                                   ValueId(4),
                                   precision};
    // In each slice the numbers are tile, tile address, offset within the binding and size. Tiles
    // and addresses repeat those given to the shards above.
    application.outputs = {
        Binding{"profile.cycles", "u32", {2}, {RegionSlice{0, 0, 0, 8}}},
        Binding{"output.0", "f16", {rows, columns},
                {RegionSlice{5, 0x1000, 0, half_bytes}, RegionSlice{6, 0x2000, half_bytes, half_bytes}}},
    };
  }

  // The collected output holding `values` (row-major) as the device stores them.
  Bytes output(const std::vector<float>& values) const {
    // Only "output.0" is packed, hence `subspan(1)`. The 8 filler bytes put in front stand for the
    // cycle counter binding, so the packed image lands at the offset that verification computes
    // from the binding order.
    ValueMap map{{description.value, HostTensor{description.shape, values}}};
    auto image = pack_bindings(std::span(application.outputs).subspan(1), std::vector{description}, map);
    EXPECT_TRUE(image) << image.error().message();
    Bytes all(8, 0xEE);
    all.insert(all.end(), image->begin(), image->end());
    return all;
  }
};

// Element i is i * 0.5 - 1, so element 0 is -1 and element 7 is 2.5. Small multiples of one half
// are exact in both F16 and F32, so packing adds no rounding error that a zero tolerance would
// catch.
std::vector<float> counting(std::size_t n) {
  std::vector<float> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(static_cast<float>(i) * 0.5f - 1.0f);
  return v;
}

// Plain text writes every digit out and gives whole numbers no point. Debug text marks whole
// numbers with ".0" and turns to an exponent for very large or small values, as 1e20 and 1.5e-5
// show. Both keep the sign of negative zero.
TEST(FloatText, ShortestRoundTripForms) {
  struct Case {
    float value;
    std::string plain, debug;
  };
  const std::vector<Case> cases = {
      {1.0f, "1", "1.0"},          {0.25f, "0.25", "0.25"},   {-0.0f, "-0", "-0.0"},
      {0.1f, "0.1", "0.1"},        {kNaN, "NaN", "NaN"},      {kInf, "inf", "inf"},
      {-kInf, "-inf", "-inf"},     {1e20f, "100000000000000000000", "1e20"},
      {1.5e-5f, "0.000015", "1.5e-5"}, {65504.0f, "65504", "65504.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_text(c.value), c.plain);
    EXPECT_EQ(float_debug_text(c.value), c.debug);
  }
  // Doubles must keep their own precision: 0.1 + 0.2 needs 17 digits to read back as the same
  // double, and narrowing it to float first would print a shorter number.
  EXPECT_EQ(float_text(0.99), "0.99");
  EXPECT_EQ(float_text(0.1 + 0.2), "0.30000000000000004");
}

TEST(VerifyLogicalOutput, ElementwiseTolerance) {
  // One element of a [2, 1] F32 output varies; the other equals its reference.
  struct Case {
    float reference, device, atol, rtol;
    bool passes;
  };
  // The F16 value after 1.0, which is 1 + 2^-10. With zero tolerance even this smallest F16 step
  // has to fail.
  const float f16_step_above_one = zaz_ozazoda::tensor::f32_from_f16(0x3C01);
  const std::vector<Case> cases = {
      {1.5f, 1.5f, 0, 0, true},
      {0.0f, -0.0f, 0, 0, true},  // -0 equals +0
      {1.0f, f16_step_above_one, 0, 0, false},
      {2.0f, 2.09f, 0.03f, 0.03f, true},  // tolerance 0.09
      {2.0f, 2.1f, 0.03f, 0.03f, false},
      {-4.0f, -4.5f, 0, 0.125f, true},
      {1.0f, kNaN, 1e30f, 1e30f, false},
      {1.0f, kInf, 1e30f, 1e30f, false},
      {kInf, kInf, 1e30f, 1e30f, false},  // a non-finite reference fails too
  };
  const Output out(2, 1, Precision::f32());
  for (const auto& c : cases) {
    const std::vector<float> reference{c.reference, 3.0f};
    const auto r = verify_logical_output(out.application, out.description, out.output({c.device, 3.0f}), reference,
                                         Elementwise{c.atol, c.rtol});
    EXPECT_EQ(r.has_value(), c.passes) << c.reference << " vs " << c.device;
    if (!c.passes) {
      EXPECT_TRUE(r.error().is<DiagnosticError::ComparisonFailed>());
    }
  }
}

// On success the result carries the largest absolute error; on failure the error holds the counts,
// that largest error and a list of (index, reference, device, error) records.
TEST(VerifyLogicalOutput, LargestErrorAndFailureRecords) {
  const Output out(4, 3, Precision::f32());
  auto reference = counting(12);
  auto device = reference;
  // Element 7 goes from 2.5 to 2.75. The error is within the tolerance of 0.5, so the call
  // succeeds and still has to report 0.25 rather than 0.
  device[7] += 0.25f;
  auto largest = verify_logical_output(out.application, out.description, out.output(device), reference,
                                       Elementwise{0.5f, 0});
  ASSERT_TRUE(largest) << largest.error().message();
  EXPECT_EQ(*largest, 0.25f);

  // The list shows floats with a point, the largest error without one.
  device[7] = reference[7] + 1.0f;
  auto failed = verify_logical_output(out.application, out.description, out.output(device), reference,
                                      Elementwise{0, 0});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "numerical comparison failed for 1/12 logical shard values (maximum absolute error 1): "
            "[(7, 2.5, 3.5, 1.0)]");

  // A NaN error is the largest, before or after a finite one, and with every
  // element NaN it is not reported as 0.
  for (const std::size_t nan_at : {std::size_t{3}, std::size_t{11}}) {
    // The copy already has element 7 wrong by 1.0, which makes two failures. Placing the NaN at 3
    // and then at 11 puts it on either side of that finite error, because a plain `>` comparison
    // with NaN is false and could lose it in one of the orders.
    auto with_nan = device;
    with_nan[nan_at] = kNaN;
    auto r = verify_logical_output(out.application, out.description, out.output(with_nan), reference,
                                   Elementwise{0, 0});
    ASSERT_FALSE(r);
    const auto* record = r.error().get<DiagnosticError::ComparisonFailed>();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->failed, 2u);
    EXPECT_TRUE(std::isnan(record->largest)) << nan_at;
  }
  const std::vector<float> all_nan(12, kNaN);
  auto nan_only = verify_logical_output(out.application, out.description, out.output(all_nan), reference,
                                        Elementwise{1e30f, 1e30f});
  ASSERT_FALSE(nan_only);
  EXPECT_TRUE(nan_only.error().message().starts_with(
      "numerical comparison failed for 12/12 logical shard values (maximum absolute error NaN): [(0, -1.0, NaN, NaN), "))
      << nan_only.error().message();

  // 20 failures are counted, the first 16 in visiting order listed.
  const Output wide(2, 10, Precision::f32());
  auto wide_reference = counting(20);
  auto shifted = wide_reference;
  // Every element is off by exactly 4. The second shard begins at element 10, so a list that ends
  // at index 15 also shows that records run on from one shard into the next under a single limit
  // of 16.
  for (auto& v : shifted) v += 4.0f;
  auto many = verify_logical_output(wide.application, wide.description, wide.output(shifted), wide_reference,
                                    Elementwise{0, 0});
  ASSERT_FALSE(many);
  const auto* record = many.error().get<DiagnosticError::ComparisonFailed>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->failed, 20u);
  EXPECT_EQ(record->compared, 20u);
  ASSERT_EQ(record->first.size(), 16u);
  EXPECT_EQ(record->first.front().index, 0u);
  EXPECT_EQ(record->first.back().index, 15u);
  EXPECT_EQ(record->largest, 4.0f);
}

TEST(VerifyLogicalOutput, ComparesEveryReplicaAndCosineUsesTheLastCopy) {
  Output out(2, 2, Precision::f32());
  // A replica of row 0 on tile 7, appended after both halves.
  out.description.shards.push_back(row_shard(3, Precision::f32(), {2, 2}, 0, 1, 3, 7, 0x3000));
  // Each half is one row of (2 + 1) * 4 = 12 bytes, so the replica's slice starts at 24 within the
  // binding. Shard and slice are added before packing, so the image holds this third copy too.
  out.application.outputs[1].slices.push_back(RegionSlice{7, 0x3000, 24, 12});
  const std::vector<float> reference{1, 0, 0, 1};
  Bytes output = out.output(reference);
  // The replica's copy of element 0 says 0: the elementwise rule sees it ...
  std::fill(output.begin() + 8 + 24, output.begin() + 8 + 28, 0);
  // The total is 6 and not 4 because stored copies are counted: two elements in each half and two
  // in the replica. The index in the record is still the logical one, 0.
  auto r = verify_logical_output(out.application, out.description, output, reference, Elementwise{0, 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "numerical comparison failed for 1/6 logical shard values (maximum absolute error 1): "
            "[(0, 1.0, 0.0, 1.0)]");
  // ... and the cosine rule uses it as the device value: embedding 0 is [0, 0].
  testing::internal::CaptureStdout();
  // Both copies of row 0 are stored, and the replica is visited last, so its zero replaces the
  // correct 1. Stdout is captured only to keep a similarity record out of the test log.
  auto cosine = verify_logical_output(out.application, out.description, output, reference, Cosine{0.99});
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(cosine);
  EXPECT_EQ(cosine.error().message(), "embedding 0 has zero norm");
}

TEST(VerifyLogicalOutput, CosineEmbeddings) {
  // [4, 2] F32: four embeddings of two.
  const Output out(4, 2, Precision::f32());
  const std::vector<float> reference{2, 0, 0, 3, 1, 1, -1, 2};
  // Each device row is a positive multiple of its reference row, such as [2, 2] for [1, 1], so
  // every similarity is 1 although the values differ. The largest absolute errors are 3 - 1 and 4
  // - 2, both 2.
  const std::vector<float> device{1, 0, 0, 1, 2, 2, -2, 4};

  testing::internal::CaptureStdout();
  auto r = verify_logical_output(out.application, out.description, out.output(device), reference, Cosine{0.99});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "referenceMinimumCosineSimilarity=1.000000000\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 2.0f);  // the largest absolute error is still reported

  // A least similarity equal to the minimum fails, after the record.
  testing::internal::CaptureStdout();
  // The similarity has to be strictly greater than the minimum, so 1 against 1 fails. The record
  // is printed before that decision and therefore appears on stdout in this case as well.
  auto equal = verify_logical_output(out.application, out.description, out.output(device), reference, Cosine{1.0});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "referenceMinimumCosineSimilarity=1.000000000\n");
  ASSERT_FALSE(equal);
  EXPECT_EQ(equal.error().message(), "minimum embedding cosine similarity 1 must exceed 1");

  // A NaN element fails as an element before any embedding is formed.
  auto with_nan = device;
  with_nan[5] = kNaN;
  testing::internal::CaptureStdout();
  auto nan = verify_logical_output(out.application, out.description, out.output(with_nan), reference, Cosine{0.5});
  // Empty output shows that the element check ends the call before the similarity record is
  // printed, even with a minimum as low as 0.5.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(nan);
  EXPECT_TRUE(nan.error().is<DiagnosticError::ComparisonFailed>());
  // The NaN is the largest error, not the finite 2 beside it.
  EXPECT_TRUE(std::isnan(nan.error().get<DiagnosticError::ComparisonFailed>()->largest));
}

TEST(VerifyLogicalOutput, CosineEmbeddingsRunAlongTheLastAxis) {
  // [4, 7]: four embeddings of seven. Only embedding 2 differs, in one
  // element, so the least similarity is that embedding's own.
  const Output out(4, 7, Precision::f32());
  std::vector<float> reference;
  for (int i = 0; i < 28; ++i) reference.push_back(static_cast<float>((i * 5) % 9) - 4.0f);
  auto device = reference;
  // Element 17 has the reference (17 * 5) % 9 - 4 = 0 and becomes 3. Embedding 2 then has dot
  // product 52 and squared norms 61 and 52, giving about 0.923. Grouping along the first axis
  // would instead give about 0.632 for column 3.
  device[2 * 7 + 3] += 3.0f;
  // The expected figure is summed in double because it is compared as text to nine decimals; float
  // sums could differ in the last ones.
  double dot = 0, xx = 0, yy = 0;
  for (int j = 0; j < 7; ++j) {
    const double x = device[14 + j], y = reference[14 + j];
    dot += x * y;
    xx += x * x;
    yy += y * y;
  }
  testing::internal::CaptureStdout();
  auto r = verify_logical_output(out.application, out.description, out.output(device), reference, Cosine{0.5});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            fmt::format("referenceMinimumCosineSimilarity={:.9f}\n", dot / std::sqrt(xx * yy)));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 3.0f);
}

TEST(VerifyLogicalOutput, CosineNeedsAFeatureAxis) {
  // A rank-0 output stored as one element.
  ipu_package::Application application;
  // Built by hand, as a scalar has no rows to split. The view has to name the block's own id, and
  // tile 3 with address 0x1000 has to match the slice below.
  DiagnosticShard shard;
  shard.block.id = low::BlockValueId(1);
  shard.block.tile = 3;
  shard.block.tensor_type.format.precision = Precision::f32();
  shard.block.definition = low::ShardDefinition::value(zaz_ozazoda::mid::MidValueId(0));
  shard.view = low::ShardView{shard.block.id, {}};
  shard.address = 0x1000;
  shard.physical_tile = 3;
  const DiagnosticTensor scalar{"output.0", {}, {shard}, ValueId(1), Precision::f32()};
  application.outputs = {Binding{"output.0", "f32", {}, {RegionSlice{3, 0x1000, 0, 4}}}};
  // 1.0 is 0x3F800000, stored low byte first. This application has a single output binding, so its
  // data starts at byte 0 with no filler in front.
  const Bytes output{0, 0, 0x80, 0x3F};  // 1.0
  const std::vector<float> reference{1.0f};
  // A scalar is valid for the elementwise rule, where it counts as one element. Only the cosine
  // rule rejects it, since it needs a last axis to form embeddings.
  auto elementwise = verify_logical_output(application, scalar, output, reference, Elementwise{0, 0});
  ASSERT_TRUE(elementwise) << elementwise.error().message();
  auto cosine = verify_logical_output(application, scalar, output, reference, Cosine{0.5});
  ASSERT_FALSE(cosine);
  EXPECT_EQ(cosine.error().message(), "embedding has no feature dimension");
}

// Each case breaks one part of the layout, the host bytes or the reference, and expects the error
// for that part alone.
TEST(VerifyLogicalOutput, LayoutAndLengthErrors) {
  const Output base(4, 3, Precision::f16());
  const auto reference = counting(12);
  struct Case {
    std::string name;
    std::function<void(Output&, Bytes&, std::vector<float>&)> change;
    std::string message;
  };
  // The sizes are chosen to cut real elements. A 6-byte slice holds row 0, but row 1 starts at
  // byte 8. Dropping 3 of the 40 output bytes leaves 37, while the last element occupies bytes 36
  // and 37; dropping 2 would lose only padding. Without the second half, the first gap is row 2,
  // column 0, which is element 6.
  const std::vector<Case> cases = {
      {"no output.0", [](Output& o, Bytes&, std::vector<float>&) { o.application.outputs[1].name = "output.1"; },
       "invalid package: application has no output.0 output binding"},
      {"short reference", [](Output&, Bytes&, std::vector<float>& r) { r.pop_back(); },
       "logical output metadata is inconsistent with its reference"},
      {"no shards", [](Output& o, Bytes&, std::vector<float>&) { o.description.shards.clear(); },
       "output does not contain logical element 0"},
      {"one half unstored", [](Output& o, Bytes&, std::vector<float>&) { o.description.shards.erase(o.description.shards.begin()); },
       "output does not contain logical element 0"},
      {"other half unstored", [](Output& o, Bytes&, std::vector<float>&) { o.description.shards.pop_back(); },
       "output does not contain logical element 6"},
      {"no slices", [](Output& o, Bytes&, std::vector<float>&) { o.application.outputs[1].slices.clear(); },
       "binding slice for output.0 shard is missing"},
      {"slice of another address", [](Output& o, Bytes&, std::vector<float>&) { o.application.outputs[1].slices[0].address = 0x1004; },
       "binding slice for output.0 shard is missing"},
      {"slice too small", [](Output& o, Bytes&, std::vector<float>&) { o.application.outputs[1].slices[0].size = 6; },
       "logical element exceeds binding output.0 shard"},
      {"short output", [](Output&, Bytes& b, std::vector<float>&) { b.resize(b.size() - 3); },
       "logical output exceeds host output"},
  };
  for (const auto& c : cases) {
    Output out = base;
    // The bytes are packed from the intact layout and `change` runs afterwards. Packing after the
    // change could fail or follow the altered layout, and the error would no longer come from
    // verification.
    Bytes output = out.output(counting(12));
    std::vector<float> ref = reference;
    c.change(out, output, ref);
    auto r = verify_logical_output(out.application, out.description, output, ref, Elementwise{0, 0});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST(VerifyConstantOutput, AsAgainstTheFilledReference) {
  // One value for every element decides as the reference tensor filled
  // with it does: the same largest error, failures and messages.
  const Output out(4, 3, Precision::f32());
  struct Case {
    std::string name;
    std::function<void(std::vector<float>&, Output&)> change;
  };
  // Against 0.75 with a tolerance of 0.25, an error of 0.125 passes and 1.0 fails. The last case
  // removes a shard, so agreement is also required for a missing element.
  const std::vector<Case> cases = {
      {"all equal", [](std::vector<float>&, Output&) {}},
      {"within tolerance", [](std::vector<float>& d, Output&) { d[5] += 0.125f; }},
      {"beyond tolerance", [](std::vector<float>& d, Output&) { d[9] += 1.0f; }},
      {"NaN", [](std::vector<float>& d, Output&) { d[0] = kNaN; }},
      {"unstored half", [](std::vector<float>&, Output& o) { o.description.shards.pop_back(); }},
  };
  for (const auto& c : cases) {
    Output changed = out;
    std::vector<float> device(12, 0.75f);
    c.change(device, changed);
    // Packed with the unchanged `out`, so the bytes of a removed shard are still there and only
    // the description lacks it.
    const Bytes output = out.output(device);
    const auto constant = verify_constant_output(changed.application, changed.description, output, 0.75f,
                                                 Elementwise{0.25f, 0});
    const auto filled = verify_logical_output(changed.application, changed.description, output,
                                              std::vector<float>(12, 0.75f), Elementwise{0.25f, 0});
    ASSERT_EQ(constant.has_value(), filled.has_value()) << c.name;
    if (constant) {
      EXPECT_EQ(*constant, *filled) << c.name;
    } else {
      EXPECT_EQ(constant.error().message(), filled.error().message()) << c.name;
    }
  }
  const Bytes output = out.output(std::vector<float>(12, 0.75f));
  // Comparing the result with 0.0f holds only if it has a value, so this checks success and the
  // largest error together. In the line after it the error is |0.75 - 1| = 0.25, above the limit
  // of 0.125.
  EXPECT_EQ(verify_constant_output(out.application, out.description, output, 0.75f, Elementwise{0, 0}), 0.0f);
  EXPECT_FALSE(verify_constant_output(out.application, out.description, output, 1.0f, Elementwise{0.125f, 0}));
}

// "output.0" of `rows` x 3 F32, one row per shard, on tiles 10, 11, ...
struct RowPerShard {
  ipu_package::Application application;
  DiagnosticTensor description;

  // Rows are unpadded, 3 * 4 = 12 bytes each, so row 2 sits on tile 12 at offset 24. Every shard
  // uses address 0x1000, which leaves the tile as the only thing that tells their slices apart.
  explicit RowPerShard(std::uint32_t rows) {
    description = DiagnosticTensor{"output.0", {{rows, 3}}, {}, ValueId(4), Precision::f32()};
    Binding binding{"output.0", "f32", {rows, 3}, {}};
    for (std::uint32_t r = 0; r < rows; ++r) {
      const auto tile = static_cast<std::uint16_t>(10 + r);
      description.shards.push_back(row_shard(r + 1, Precision::f32(), {rows, 3}, r, r + 1, 3, tile, 0x1000));
      binding.slices.push_back(RegionSlice{tile, 0x1000, 12 * std::uint64_t{r}, 12});
    }
    application.outputs = {binding};
  }

  // No filler is needed in front, because "output.0" is the first and only binding here.
  Bytes output(const std::vector<float>& values) const {
    ValueMap map{{description.value, HostTensor{description.shape, values}}};
    auto image = pack_bindings(application.outputs, std::vector{description}, map);
    EXPECT_TRUE(image) << image.error().message();
    return *image;
  }
};

// Runs the zero-tolerance comparison under the given concurrency. The closure assigns its result
// to `r` by reference, so the initial 0.0f is just a starting value.
std::expected<float, DiagnosticError> verify_on(std::size_t threads, const RowPerShard& out, const Bytes& output,
                                                const std::vector<float>& reference) {
  std::expected<float, DiagnosticError> r = 0.0f;
  auto run = [&] { r = verify_logical_output(out.application, out.description, output, reference, Elementwise{0, 0}); };
  support::parallel::with_concurrency(threads, run);
  return r;
}

TEST(VerifyLogicalOutput, ShardsComparedSideBySideReportAsInOrder) {
  const RowPerShard out(24);
  const auto reference = counting(72);
  auto device = reference;
  // Hits the last column of every row from row 1 on, 23 elements. The NaN at 40 falls between
  // them, as 40 is not 5 plus a multiple of 3. In index order the list runs 5, 8, ..., 38, 40, 41,
  // 44, 47, so its 16th entry is 47. The error grows with the index, so reordered records would
  // change the message.
  for (std::size_t i = 5; i < 72; i += 3) device[i] += 1.0f + static_cast<float>(i);
  device[40] = kNaN;
  const Bytes output = out.output(device);
  const auto alone = verify_on(1, out, output, reference);
  ASSERT_FALSE(alone);
  const auto* record = alone.error().get<DiagnosticError::ComparisonFailed>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->failed, 24u);  // every third from 5, and the NaN at 40
  ASSERT_EQ(record->first.size(), 16u);
  EXPECT_EQ(record->first.front().index, 5u);
  EXPECT_EQ(record->first.back().index, 47u);
  for (const std::size_t threads : {2, 4, 8}) {
    // The whole message has to match the single-threaded one, which covers counts, largest error
    // and the order of the records, whichever shard finishes first.
    const auto pooled = verify_on(threads, out, output, reference);
    ASSERT_FALSE(pooled);
    EXPECT_EQ(pooled.error().message(), alone.error().message()) << threads;
  }

  // Of two faulty shards, the earlier one's error is the one reported.
  struct Case {
    std::function<void(RowPerShard&)> change;
    std::string message;
  };
  // The same two kinds of fault are placed in shards 3 and 17, then swapped. The expected message
  // follows shard 3 both times, so position decides and not the kind of fault. A size of 8 cuts
  // off the row's third element, at bytes 8 to 11.
  const std::vector<Case> cases = {
      {[](RowPerShard& o) {
         o.application.outputs[0].slices[3].size = 8;
         o.application.outputs[0].slices[17].address = 0x2000;
       },
       "logical element exceeds binding output.0 shard"},
      {[](RowPerShard& o) {
         o.application.outputs[0].slices[3].address = 0x2000;
         o.application.outputs[0].slices[17].size = 8;
       },
       "binding slice for output.0 shard is missing"},
  };
  // The values equal the reference and are packed from the intact layout, so no numerical failure
  // can compete with the layout errors.
  const Bytes exact = out.output(reference);
  for (const auto& c : cases) {
    RowPerShard faulty = out;
    c.change(faulty);
    for (const std::size_t threads : {1, 8}) {
      const auto r = verify_on(threads, faulty, exact, reference);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message) << threads;
    }
  }
}

TEST(VisitBindingElements, PositionArithmeticOverflows) {
  const Output out(2, 1, Precision::f32());
  const auto& binding = out.application.outputs[1];
  // Only the second row, whose slice starts 8 bytes into the binding.
  DiagnosticTensor second = out.description;
  second.shards.erase(second.shards.begin());
  // The callback accepts every element, so an error can come only from the position arithmetic in
  // the visit itself.
  auto nothing = [](std::uint64_t, std::uint64_t, std::uint32_t) -> std::expected<void, DiagnosticError> { return {}; };
  // The base is 2^64 - 4, and adding the slice offset of 8 already wraps, so the start position
  // cannot be formed.
  auto offset = visit_binding_elements(binding, ~std::uint64_t{0} - 3, second, nothing);
  ASSERT_FALSE(offset);
  EXPECT_EQ(offset.error().message(), "binding file offset overflows");
  // The base is 2^64 - 10. Adding 8 gives 2^64 - 2, which still fits, but the end of the 4-byte
  // element does not, so this reaches the second check.
  auto range = visit_binding_elements(binding, ~std::uint64_t{0} - 8 - 1, second, nothing);
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().message(), "binding file range overflows");
}

// Two runs are compared by their stored bytes with no tolerance, but only where the description
// places an element.
TEST(VerifySameOutput, StoredBytesOnly) {
  const Output out(4, 3, Precision::f16());
  const auto binding = out.application.output_binding("output.0");
  ASSERT_TRUE(binding);
  const Bytes first = out.output(counting(12));

  // Padding (the fourth column of every row) and bytes of other bindings may differ.
  Bytes padded = first;
  padded[8 + 6] = 0x55;
  padded[0] = 0x11;
  EXPECT_TRUE(verify_same_output(*binding, out.description, first, padded, 2));

  Bytes changed = first;
  // Flipping the lowest bit is the smallest change possible. Byte 18 is the 8-byte first binding,
  // one padded row of 8 bytes, then one 2-byte element.
  changed[8 + 8 + 2] ^= 1;  // row 1, column 1, low byte
  // The last argument is the inference number, which is used in the message.
  auto r = verify_same_output(*binding, out.description, first, changed, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "inference 3 changed output with identical inputs");

  // Four bytes are removed because the final two are padding; the last element, at bytes 36 and
  // 37, has to be cut for the length to matter. Each image is shortened in turn, and the message
  // tells which of the two was too short.
  const Bytes short_first(first.begin(), first.end() - 4);
  EXPECT_EQ(verify_same_output(*binding, out.description, short_first, first, 2).error().message(),
            "initial output is truncated");
  EXPECT_EQ(verify_same_output(*binding, out.description, first, short_first, 2).error().message(),
            "output is truncated");
}

}  // namespace
