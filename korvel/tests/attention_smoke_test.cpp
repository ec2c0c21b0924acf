/*
 * Checks the host side of the attention smoke run: how query rows are divided, how inputs are
 * placed in the transfer image, and how device output is verified and reported. `smoke_package`
 * describes a package by its bindings, `fill_inputs` produces the image for it, and
 * `device_output` computes the bytes an exact device would return, optionally altered. The tests
 * then change one thing at a time in the package or the output and compare the error text. The
 * last test sends everything through a fake device to check the order of sending, profiling and
 * checking.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "korvel/diagnostic/gaussian.h"
#include "korvel/run/attention_smoke.h"
#include "korvel/tests/one_run_device.h"
#include "zaz-ozazoda/tensor/element_codes.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"

namespace {

// Host data lies in the host exchange aperture.
constexpr std::uint32_t kSlices = zaz_ozazoda::memory::kHostExchangeAperture.start;

using namespace korvel::run;
using namespace korvel::run::attention_smoke;
using ipu_package::Application;
using ipu_package::Binding;
using ipu_package::RegionSlice;
using support::ErrorChain;
namespace fs = std::filesystem;

// Slices of the given sizes laid end to end on tiles from `tile` on.
Binding binding(std::string name, std::string type, const std::vector<std::uint64_t>& sizes, std::uint32_t tile = 0) {
  // The shape stays empty; these tests describe a binding through its slices.
  Binding b{std::move(name), std::move(type), {}, {}};
  std::uint64_t offset = 0;
  for (std::uint64_t size : sizes) {
    // Every slice has a tile to itself, so all can use the same address. Sizes 10240 and 3040 land
    // at offsets 0 and 10240 on two successive tiles.
    b.slices.push_back(RegionSlice{tile++, kSlices, offset, size});
    offset += size;
  }
  return b;
}

// The package the attention smoke graph compiles to, `parts` query parts per
// batch; key and value of batch 0 in the 64 x 80 matrix orders, the others
// row by row; one key slice of part 1, which must stay zero.
Application smoke_package(std::uint32_t parts) {
  Application app;
  app.host_exchange.calls = {{.name = "run"}};
  std::vector<std::uint64_t> query, output;
  // Parts are the outer loop, so slice s x 4 + b belongs to part s of batch b. `device_output`
  // finds its slices by the same formula.
  for (std::uint32_t s = 0; s < parts; ++s) {
    for (std::uint32_t b = 0; b < kBatch; ++b) {
      // Rows are stored 80 elements wide, in 2 bytes for F16 inputs and 4 for F32 outputs. One
      // part of 17 rows takes 17 x 80 x 2 = 2720 bytes of query.
      query.push_back(std::uint64_t{query_part(parts, s).rows} * kRowStride * 2);
      output.push_back(std::uint64_t{query_part(parts, s).rows} * kRowStride * 4);
    }
  }
  // 10240 bytes are a 64 x 80 F16 matrix and 3040 are 19 rows of 80. Key has one slice more than
  // value.
  app.inputs = {binding("query", "f16", query), binding("key", "f16", {10240, 3040, 3040, 3040, 3040}),
                binding("value", "f16", {10240, 3040, 3040, 3040})};
  app.outputs = {binding("output.0", "f32", output, 100)};
  return app;
}

// Reads little-endian; `position` counts bytes, so callers double an element index.
std::uint16_t f16_at(std::span<const std::uint8_t> bytes, std::uint64_t position) {
  return static_cast<std::uint16_t>(bytes[position] | bytes[position + 1] << 8);
}

// The bit pattern expected in the image, so comparisons are exact and need no tolerance.
std::uint16_t f16_of(Tensor tensor, std::uint32_t b, std::uint32_t row, std::uint32_t column) {
  return zaz_ozazoda::tensor::f16_from_f32(input_value(tensor, b, row, column));
}

// What an exact device writes: attention in double precision, rounded once,
// passed through `tamper(b, t, c, value)`.
using Tamper = std::function<float(std::uint32_t, std::uint32_t, std::uint32_t, float)>;
// Covers only the last output binding, which lets a profile binding stand in front of it. The
// buffer starts at zero and only the 72 real columns are written, so the 8 padding columns of a
// row stay zero.
Bytes device_output(const Application& app, std::uint32_t parts, const Tamper& tamper = {}) {
  const Binding& out = app.outputs.back();
  Bytes bytes(*out.byte_len(), 0);
  for (std::uint32_t b = 0; b < kBatch; ++b) {
    for (std::uint32_t t = 0; t < kQueryRows; ++t) {
      std::vector<double> p(kKeyRows);
      double largest = -INFINITY, total = 0;
      for (std::uint32_t j = 0; j < kKeyRows; ++j) {
        for (std::uint32_t c = 0; c < kWidth; ++c)
          p[j] += double{input_value(Tensor::Query, b, t, c)} * input_value(Tensor::Key, b, j, c);
        // Scaled dot-product attention divides by the square root of the width, 72 here.
        p[j] /= std::sqrt(72.0);
        largest = std::max(largest, p[j]);
      }
      // Replaces each score by its exponential and sums them in one expression. Subtracting the
      // largest score makes the biggest term exactly 1, so nothing overflows and `total` is at
      // least 1; the shift cancels in the later division.
      for (double& x : p) total += x = std::exp(x - largest);
      // Advances to the part whose end lies beyond row t. With 3 parts, row 13 passes the ends 6
      // and 12 and stops at part 2.
      std::uint32_t s = 0;
      while (t >= query_part(parts, s).start + query_part(parts, s).rows) ++s;
      const RegionSlice& slice = out.slices[s * kBatch + b];
      for (std::uint32_t c = 0; c < kWidth; ++c) {
        double sum = 0;
        for (std::uint32_t j = 0; j < kKeyRows; ++j) sum += p[j] / total * input_value(Tensor::Value, b, j, c);
        float value = static_cast<float>(sum);
        if (tamper) value = tamper(b, t, c, value);
        const auto bits = std::bit_cast<std::uint32_t>(value);
        // Rows count from the start of their part. With 3 parts, row 13 and column 3 lie (1 x 80 +
        // 3) x 4 = 332 bytes into the slice.
        const std::uint64_t at = slice.offset + ((t - query_part(parts, s).start) * kRowStride + c) * 4;
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(bits >> (8 * i));
      }
    }
  }
  return bytes;
}

// Covers uneven divisions, where the larger parts come first, and more parts than rows.
TEST(AttentionSmoke, QueryPartsAndInputValues) {
  struct Case {
    std::uint32_t parts;
    std::vector<QueryPart> expected;
  };
  const std::vector<Case> cases = {
      {1, {{0, 17}}}, {2, {{0, 9}, {9, 8}}}, {3, {{0, 6}, {6, 6}, {12, 5}}}, {17, {{0, 1}, {1, 1}}}, {20, {{0, 1}}}};
  // The loop runs over the expected entries, so a case may list just the first few of its parts.
  for (const auto& c : cases)
    for (std::uint32_t s = 0; s < c.expected.size(); ++s) EXPECT_EQ(query_part(c.parts, s), c.expected[s]) << c.parts << " " << s;
  // Parts past the last row are empty and start at 17, the row count, not at their own index.
  EXPECT_EQ(query_part(20, 18), (QueryPart{17, 0}));

  // FP16(0.25 x gaussian) at (b x rows + row) x 72 + column, seeded by the tensor's short name.
  EXPECT_EQ(input_value(Tensor::Key, 1, 2, 3),
            zaz_ozazoda::tensor::f32_from_f16(
                zaz_ozazoda::tensor::f16_from_f32(0.25f * korvel::diagnostic::gaussian(0x6174746E5F6B, (19 + 2) * 72 + 3))));
  // A query batch has 17 rows where a key batch has 19, so the same coordinates give element (17 +
  // 2) x 72 + 3 = 1371 here and 1515 for the key.
  EXPECT_EQ(input_value(Tensor::Query, 1, 2, 3),
            zaz_ozazoda::tensor::f32_from_f16(
                zaz_ozazoda::tensor::f16_from_f32(0.25f * korvel::diagnostic::gaussian(0x6174746E5F71, (17 + 2) * 72 + 3))));
  // Key and value have the same shape and therefore the same element index; only the seed tells
  // them apart.
  EXPECT_NE(input_value(Tensor::Value, 0, 0, 0), input_value(Tensor::Key, 0, 0, 0));
}

TEST(AttentionSmoke, FillsEveryShardThroughItsLayout) {
  const Application app = smoke_package(1);
  auto inputs = fill_inputs(app);
  ASSERT_TRUE(inputs) << inputs.error().report();
  EXPECT_EQ(inputs->parts, 1u);
  // The image holds the bindings one after the other in their package order, so these sums are
  // also the boundaries of the three views below.
  const std::uint64_t query_bytes = 4 * 2720, key_bytes = 10240 + 4 * 3040, value_bytes = 10240 + 3 * 3040;
  ASSERT_EQ(inputs->image.size(), query_bytes + key_bytes + value_bytes);
  const std::span<const std::uint8_t> query(inputs->image.data(), query_bytes);
  const std::span<const std::uint8_t> key(inputs->image.data() + query_bytes, key_bytes);
  const std::span<const std::uint8_t> value(inputs->image.data() + query_bytes + key_bytes, value_bytes);

  // Query and the row-by-row shards: rows of 80, the last 8 columns zero.
  const auto rows_of_80 = [](std::span<const std::uint8_t> slice, Tensor tensor, std::uint32_t b, std::uint32_t rows) {
    for (std::uint32_t e = 0; e < slice.size() / 2; ++e) {
      // Element 85 is row 1, column 5. Rows beyond the batch's own count must be zero just like
      // the padding columns.
      const std::uint32_t row = e / 80, column = e % 80;
      const std::uint16_t expected = row < rows && column < 72 ? f16_of(tensor, b, row, column) : 0;
      // A failed assertion leaves the lambda only; the test goes on with the next slice.
      ASSERT_EQ(f16_at(slice, 2 * e), expected) << static_cast<int>(tensor) << " " << b << " " << e;
    }
  };
  for (std::uint32_t b = 0; b < 4; ++b) rows_of_80(query.subspan(2720 * b, 2720), Tensor::Query, b, 17);
  // Starts at batch 1 because batch 0 uses the matrix orders, checked further down.
  for (std::uint32_t b = 1; b < 4; ++b) {
    rows_of_80(key.subspan(10240 + 3040 * (b - 1), 3040), Tensor::Key, b, 19);
    rows_of_80(value.subspan(10240 + 3040 * (b - 1), 3040), Tensor::Value, b, 19);
  }
  // Slice 4 is part 1 of batch 0: rows from 19 on, all zero.
  for (std::size_t i = 10240 + 3 * 3040; i < key.size(); ++i) ASSERT_EQ(key[i], 0) << i;

  // A 10,240-byte shard holds each of batch 0's 19 x 72 values once, the rest zero.
  const auto holds_batch_once = [](std::span<const std::uint8_t> slice, Tensor tensor) {
    // Counting bit patterns proves that no value is lost or doubled without assuming an order. The
    // order is pinned separately by the few positions at the end.
    std::map<std::uint16_t, int> expected, found;
    for (std::uint32_t r = 0; r < 19; ++r)
      for (std::uint32_t c = 0; c < 72; ++c) ++expected[f16_of(tensor, 0, r, c)];
    // The padding is 5120 - 1368 = 3752 zeros. They are added to the count because an input value
    // may itself round to zero.
    expected[0] += 64 * 80 - 19 * 72;
    for (std::uint32_t e = 0; e < 64 * 80; ++e) ++found[f16_at(slice, 2 * e)];
    EXPECT_EQ(found, expected) << static_cast<int>(tensor);
  };
  holds_batch_once(key.first(10240), Tensor::Key);
  holds_batch_once(value.first(10240), Tensor::Value);
  // The two orders differ: value runs down a column of 16 rows, key along a row of 16 columns.
  EXPECT_EQ(f16_at(value, 2 * 1), f16_of(Tensor::Value, 0, 1, 0));
  EXPECT_EQ(f16_at(key, 2 * 1), f16_of(Tensor::Key, 0, 0, 1));
  EXPECT_EQ(f16_at(key, 2 * 16), f16_of(Tensor::Key, 0, 1, 0));
  // A block of 16 x 16 elements ends after 256, so the next one begins at column 16 of row 0.
  EXPECT_EQ(f16_at(key, 2 * 256), f16_of(Tensor::Key, 0, 0, 16));
}

TEST(AttentionSmoke, EmptyQuerySliceKeepsTheSliceIndex) {
  // Slice 4 (batch 0, part 1) is empty; 8 populated slices make two parts.
  Application app = smoke_package(1);
  // The ninth slice brings the populated count to 8, while the batch and part of a slice still
  // follow from its index with the empty one included. Counting populated slices instead would
  // take slice 5 for batch 0.
  app.inputs[0] = binding("query", "f16", {1440, 1440, 1440, 1440, 0, 1280, 1280, 1280, 160});
  auto inputs = fill_inputs(app);
  ASSERT_TRUE(inputs) << inputs.error().report();
  EXPECT_EQ(inputs->parts, 2u);
  // Slice 5 is batch 1 from row 9, slice 6 batch 2 from row 9.
  for (std::uint32_t i : {5u, 6u}) {
    const std::uint64_t offset = app.inputs[0].slices[i].offset;
    EXPECT_EQ(f16_at(inputs->image, offset), f16_of(Tensor::Query, i % 4, 9, 0)) << i;
    // One row of 80 elements at 2 bytes plus one more element leads to the part's second row,
    // column 1.
    EXPECT_EQ(f16_at(inputs->image, offset + 2 * 80 + 2), f16_of(Tensor::Query, i % 4, 10, 1)) << i;
  }
  EXPECT_EQ(f16_at(inputs->image, 1440 + 2 * 80), f16_of(Tensor::Query, 1, 1, 0));
}

TEST(AttentionSmoke, RefusedPackages) {
  struct Case {
    std::string name;
    std::function<void(Application&)> change;
    std::string error;
  };
  // Each change is applied to a fresh one-part package, so the error can only come from that
  // change. Three populated query slices are fewer than the four batches and count as none.
  const std::vector<Case> cases = {
      {"no query", [](Application& a) { a.inputs[0].name = "q"; }, "attention package has no query binding"},
      {"no value", [](Application& a) { a.inputs.pop_back(); }, "attention package has no value binding"},
      {"three populated query slices",
       [](Application& a) { a.inputs[0] = binding("query", "f16", {2720, 0, 2720, 2720}); },
       "attention query has no populated shards"},
      {"query without slices", [](Application& a) { a.inputs[0].slices.clear(); },
       "attention query has no populated shards"},
      {"key without slices", [](Application& a) { a.inputs[1].slices.clear(); }, "binding has no slices"},
      {"odd value slice", [](Application& a) { a.inputs[2].slices[3].size = 3039; }, "binding value has a non-F16 slice"},
  };
  for (const auto& c : cases) {
    Application app = smoke_package(1);
    c.change(app);
    auto r = fill_inputs(app);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }

  const Application app = smoke_package(2);
  const Bytes output = device_output(app, 2);
  // The unchanged package and output must pass first; otherwise the refusals below could have
  // another cause.
  ASSERT_TRUE(check_output(app, output, 2));
  Application missing = app;
  missing.outputs[0].name = "output.1";
  EXPECT_EQ(check_output(missing, output, 2).error().message(), "attention package has no output.0 binding");
  Application fewer = app;
  // Two parts of four batches need 8 output slices, and this leaves 7.
  fewer.outputs[0].slices.pop_back();
  EXPECT_EQ(check_output(fewer, output, 2).error().message(),
            "attention output has fewer shards than its query tiling");
  // A reused package of another shape: the read would leave the slice or the output.
  Application narrow = app;
  // Cutting 32 bytes would remove padding alone; the other 4 take column 71, the last element the
  // check reads there.
  narrow.outputs[0].slices[5].size -= 36;  // past the 8 padding columns of its last row
  EXPECT_EQ(check_output(narrow, output, 2).error().message(),
            "attention binding output.0 does not cover the element its layout places");
  // The same cut made in the output buffer, with the binding intact, so the buffer's length is
  // checked as well as the slice's.
  EXPECT_EQ(check_output(app, std::span(output).first(output.size() - 36), 2).error().message(),
            "attention binding output.0 does not cover the element its layout places");
}

TEST(AttentionSmoke, ChecksEveryOutputElement) {
  const Application app = smoke_package(3);
  {
    auto checked = check_output(app, device_output(app, 3), 3);
    ASSERT_TRUE(checked) << checked.error().report();
    // 4 batches x 17 rows x 72 columns; padding is not counted.
    EXPECT_EQ(checked->checks, 4896u);
    EXPECT_LT(checked->max_error, 1e-6f);
    // The prefix ends before the rms value, whose digits are left out of the comparison.
    EXPECT_EQ(record(*checked).substr(0, 52), "attentionNumericalChecks=4896 maxError=0.000000 rmsE");
  }
  struct Case {
    std::string name;
    Tamper tamper;
    std::string starts, first_mismatch;
  };
  // The cases separate the two bounds. A shift of 0.005 everywhere stays within the bound for
  // single elements, so no mismatch is named, yet the rms error equals the shift and fails. A NaN
  // leaves the maximum at zero but turns the rms into NaN, and still has to be named as a
  // mismatch.
  const std::vector<Case> cases = {
      {"one element off", [](auto b, auto t, auto c, float v) { return b == 1 && t == 13 && c == 3 ? v + 0.05f : v; },
       "FlashAttention numerical verification failed: checks=4896 maxError=0.050", "firstMismatch=Some((1, 13, 3, "},
      {"only the rms bound", [](auto, auto, auto, float v) { return v + 0.005f; },
       "FlashAttention numerical verification failed: checks=4896 maxError=0.005000 rmsError=0.005000",
       "firstMismatch=None"},
      {"one NaN", [](auto b, auto t, auto c, float v) { return b == 2 && t == 7 && c == 0 ? NAN : v; },
       "FlashAttention numerical verification failed: checks=4896 maxError=0.000000 rmsError=nan",
       "firstMismatch=Some((2, 7, 0, "},
      {"all NaN", [](auto, auto, auto, float) { return NAN; },
       "FlashAttention numerical verification failed: checks=4896 maxError=0.000000 rmsError=nan",
       "firstMismatch=Some((0, 0, 0, "},
      {"one infinity", [](auto b, auto t, auto c, float v) { return b == 3 && t == 16 && c == 71 ? INFINITY : v; },
       "FlashAttention numerical verification failed: checks=4896 maxError=inf rmsError=inf",
       "firstMismatch=Some((3, 16, 71, "},
  };
  for (const auto& c : cases) {
    auto r = check_output(app, device_output(app, 3, c.tamper), 3);
    ASSERT_FALSE(r) << c.name;
    // The start and the mismatch are matched separately because the digits between them are not
    // fixed by every case.
    const std::string message = r.error().message();
    EXPECT_TRUE(message.starts_with(c.starts)) << c.name << ": " << message;
    EXPECT_NE(message.find(c.first_mismatch), std::string::npos) << c.name << ": " << message;
  }
  // Index 2 is the "one NaN" case, so inserting a case before it would break this check.
  auto nan = check_output(app, device_output(app, 3, cases[2].tamper), 3);
  EXPECT_TRUE(nan.error().message().ends_with(", NaN))")) << nan.error().message();
}

TEST(AttentionSmoke, RunsOnceThenChecks) {
  // The profile binding comes first, so "output.0" starts after it.
  Application app = smoke_package(2);
  app.profile_tiles = {{7, {ipu_package::profile::ProfileStep{}}}};
  app.outputs.insert(app.outputs.begin(), Binding{"profile.cycles", "u32", {2}, {RegionSlice{7, 0x70000, 0, 8}}});
  korvel::testing::OneRunDevice device;
  // The profile binding's two 32-bit words fill the first 8 bytes; the attention output must
  // follow at exactly that offset.
  device.output = Bytes(8, 1);
  const Bytes output = device_output(app, 2);
  device.output.insert(device.output.end(), output.begin(), output.end());

  ::testing::internal::CaptureStdout();
  auto r = run_attention_smoke(device, app, 1'850'000'000, 5, std::nullopt);
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_TRUE(printed.starts_with("attentionNumericalChecks=4896 maxError=0.000000 rmsError=0.000000 numericalTest=PASS\n"))
      << printed;
  ASSERT_EQ(device.sent.size(), 1u);
  // One transfer was made, and it carried the bytes `fill_inputs` produces for the same package.
  EXPECT_EQ(device.sent[0], fill_inputs(app)->image);

  // A failing check keeps the profile report written before it.
  const fs::path path = fs::temp_directory_path() / ("korvel-attention-" + std::to_string(::getpid()) + ".profile");
  // Byte 3 of the first output element holds the sign and upper exponent bits. Flipping 0x40
  // changes the top exponent bit, which puts the value far outside the error bound.
  device.output[8 + 3] ^= 0x40;
  ::testing::internal::CaptureStdout();
  r = run_attention_smoke(device, app, 1'850'000'000, 5, path);
  printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  // Only the profile line is printed: the check's record appears on success alone, while its
  // failure is returned as the error.
  EXPECT_EQ(printed, fmt::format("profile={} tiles=1 samples=1\n", path.string()));
  EXPECT_TRUE(fs::exists(path));
  fs::remove(path);
}

}  // namespace
