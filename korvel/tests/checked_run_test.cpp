/*
 * Exercises the host side of a checked run: writing profile reports, generating and checking the
 * GEMM smoke operands, driving a device through its inferences, and comparing device output with
 * the host reference. Most cases build a small Application and matching DiagnosticTensors by hand,
 * pack expected values into a byte image, and let a FakeDevice return that image or a changed
 * copy. The FakeDevice records its steps as strings, so the tests pin call order as well as
 * results. One case drives the same sequence through the simulated card. Stdout and stderr are
 * captured around the calls because the printed records are part of what is checked.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ipu-driver/requests.h"
#include "korvel/diagnostic/interpreter.h"
#include "korvel/run/gemm_smoke.h"
#include "korvel/run/profile_report.h"
#include "korvel/run/reference_run.h"
#include "korvel/tests/fake_inference_device.h"
#include "korvel/tests/row_shards.h"
#include "stand-ins/device/open.h"
#include "zaz-ozazoda/tensor/element_codes.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"

namespace {
namespace tile_memory = zaz_ozazoda::memory;

using namespace korvel::run;
using korvel::diagnostic::DiagnosticTensor;
using korvel::diagnostic::ValueMap;
using korvel::testing::FakeDevice;
using korvel::testing::row_shard;
using ipu_package::Application;
using ipu_package::Binding;
using ipu_package::RegionSlice;
using support::ErrorChain;
using zaz_ozazoda::graph::ValueId;
using zaz_ozazoda::tensor::Precision;
using zaz_ozazoda::tensor::TensorShape;
namespace fs = std::filesystem;

// A directory named after the process and the running test, emptied on construction and removed on
// destruction. It has to be created inside a test, since the name comes from current_test_info().
// Two instances alive in one test share the same path, so constructing the second deletes what the
// first holds.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("korvel-checked-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

// A file that cannot be opened reads as empty bytes, so a missing file shows up as a size or
// content mismatch in the caller.
Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// ---- profile report ----

Application profiled(std::size_t first_steps, std::size_t second_steps) {
  Application app;
  // The steps differ in nothing but their index; the tests depend on how many there are.
  const auto plan = [](std::uint32_t tile, std::size_t steps) {
    ipu_package::TileProfilePlan p{tile, {}};
    for (std::size_t i = 0; i < steps; ++i) p.steps.push_back({.index = static_cast<std::uint32_t>(i)});
    return p;
  };
  app.profile_tiles = {plan(3, first_steps), plan(4, second_steps)};
  // Each tile stores one u32 more than it has steps. With 3 and 5 steps the slices take 16 and 24
  // bytes, and the second starts at offset 16, directly after the first.
  const std::uint64_t a = 4 * (first_steps + 1), b = 4 * (second_steps + 1);
  app.outputs = {Binding{"profile.cycles", "u32", {}, {RegionSlice{3, 0x70000, 0, a}, RegionSlice{4, 0x70000, a, b}}}};
  return app;
}

TEST(WriteProfile, WritesTheReportAndItsRecord) {
  TempDir dir;
  const Application app = profiled(3, 5);
  // Ten words: 4 for the tile with 3 steps and 6 for the tile with 5. The record below counts
  // steps, not words, hence 3 + 5 = 8 samples.
  const Bytes output(4 * (4 + 6), 0);
  const fs::path path = dir.path / "cycles.profile";
  // The path already holds text, so the byte comparison below fails if the write appends or leaves
  // an old tail behind.
  std::ofstream(path) << "an older, longer report that must not survive in part";

  ::testing::internal::CaptureStdout();
  auto written = write_profile(app, output, 1'850'000'000, path);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), fmt::format("profile={} tiles=2 samples=8\n", path.string()));
  ASSERT_TRUE(written) << written.error().report();
  auto expected = app.profile_report(output, 1'850'000'000);
  ASSERT_TRUE(expected);
  EXPECT_EQ(read_bytes(path), expected->encode());

  // Without a path nothing is written or printed, whatever the package holds.
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(write_profile(Application{}, {}, 1, std::nullopt));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(WriteProfile, Failures) {
  TempDir dir;
  const Application app = profiled(1, 1);
  const Bytes output(16, 0);
  // TempDir creates its own directory but not "missing" below it, so creating the file has to
  // fail.
  const fs::path unwritable = dir.path / "missing" / "cycles.profile";
  ::testing::internal::CaptureStdout();
  auto refused = write_profile(app, output, 1, unwritable);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "create " + unwritable.string());
  // The outermost message names the path; at least one more message below it must carry the cause.
  ASSERT_GE(refused.error().messages().size(), 2u);

  // The report's own errors pass through unchanged.
  auto short_output = write_profile(app, Bytes(8, 0), 1, dir.path / "p");
  // One step per tile needs 2 words each, so the second tile's slice covers bytes 8 to 16, and an
  // 8-byte output ends before it. The path itself is writable, and the absence of the file shows
  // that the report is decoded before anything is created.
  ASSERT_FALSE(short_output);
  EXPECT_EQ(short_output.error().message(), "invalid package: profile binding exceeds runtime output");
  EXPECT_FALSE(fs::exists(dir.path / "p"));
}

// ---- GEMM smoke ----

DiagnosticTensor whole(std::string name, ValueId value, std::vector<std::uint32_t> dims) {
  // There are no shards: the operand patterns are worked out from the name and the logical shape,
  // so storage plays no part here.
  return DiagnosticTensor{std::move(name), {std::move(dims)}, {}, value, Precision::f16()};
}

// Both lookups are bounds-checked, so a missing value or a short tensor throws instead of reading
// past the end.
float at(const ValueMap& values, ValueId id, std::size_t i) { return values.at(id).values.at(i); }

TEST(GemmSmoke, OperandPatterns) {
  // Left has three batches and right has one, which all batches of the product share.
  const std::vector<DiagnosticTensor> descriptions{whole("left", ValueId(0), {3, 64, 64}),
                                                   whole("right", ValueId(1), {1, 64, 16})};
  auto values = gemm_smoke_inputs(descriptions);
  ASSERT_TRUE(values);
  // Batch 0 is the identity; batch b selects row (m + 7 b) mod 64.
  for (std::uint32_t b = 0; b < 3; ++b) {
    for (std::uint32_t m = 0; m < 64; ++m) {
      for (std::uint32_t j = 0; j < 64; ++j) {
        // Each row holds a single one, so multiplying by left copies rows of right without any
        // rounding. For batch 2, row 60 the one sits in column (60 + 14) mod 64 = 10.
        const float expected = j == (m + 7 * b) % 64 ? 1.0f : 0.0f;
        ASSERT_EQ(at(*values, ValueId(0), (b * 64 + m) * 64 + j), expected) << b << " " << m << " " << j;
      }
    }
  }
  // Right is 16 columns wide, so flat index 16 is row 1, column 0 and index 20 is row 1, column 4.
  // The pinned values are multiples of one half, which binary16 holds exactly.
  EXPECT_EQ(at(*values, ValueId(1), 0), -1.0f);
  EXPECT_EQ(at(*values, ValueId(1), 1), -0.5f);
  EXPECT_EQ(at(*values, ValueId(1), 16), 0.5f);
  EXPECT_EQ(at(*values, ValueId(1), 16 + 4), 0.0f);

  // The closed-form product: out[b][m][n] = right[0][(m + 7 b) mod 64][n].
  auto expected = gemm_smoke_expected(TensorShape({3, 64, 16}));
  ASSERT_TRUE(expected);
  ASSERT_EQ(expected->size(), 3u * 64 * 16);
  for (std::uint32_t b = 0; b < 3; ++b)
    for (std::uint32_t m = 0; m < 64; ++m)
      for (std::uint32_t n = 0; n < 16; ++n)
        ASSERT_EQ((*expected)[(b * 64 + m) * 16 + n], at(*values, ValueId(1), ((m + 7 * b) % 64) * 16 + n));

  // Shapes the patterns cannot index are refused, not divided by.
  EXPECT_EQ(gemm_smoke_expected(TensorShape({64, 16})).error().message(),
            "GEMM smoke tensor output.0 has too few axes or an empty axis for its pattern");
  EXPECT_FALSE(gemm_smoke_expected(TensorShape({1, 0, 16})));
  // The patterns need the leading batch axis as well: a 64 x 16 right is refused although {1, 64,
  // 16} is accepted above.
  EXPECT_FALSE(gemm_smoke_inputs(std::vector{whole("left", ValueId(0), {64})}));
  EXPECT_FALSE(gemm_smoke_inputs(std::vector{whole("right", ValueId(1), {64, 16})}));
}

// A [2, 64, 8] F16 output in two batches on tiles 1 and 2, rows padded by one element.
struct GemmOutput {
  Application application;
  std::vector<DiagnosticTensor> outputs;
  GemmOutput() {
    DiagnosticTensor d{"output.0", {{2, 64, 8}}, {}, ValueId(2), Precision::f16()};
    // One batch per tile, rows padded to 9 elements.
    for (std::uint32_t b = 0; b < 2; ++b) {
      // row_shard describes a rank-2 matrix, here the 64 x 8 rows of one batch. The lines below
      // lift it to rank 3.
      auto shard = row_shard(b, Precision::f16(), {64, 8}, 0, 64, 9, static_cast<std::uint16_t>(b + 1), 0x1000);
      shard.block.tensor_type.shape.dims = {2, 64, 8};
      // The batch extent b to b + 1 goes in front, which moves the row and column extents to
      // positions 1 and 2. Their axis numbers have to follow, or they would still refer to the
      // axes of the rank-2 matrix.
      shard.block.extents.insert(shard.block.extents.begin(), zaz_ozazoda::tensor::ShardExtent{0, b, b + 1, b + 1});
      shard.block.extents[1].axis = 1;
      shard.block.extents[2].axis = 2;
      // Copied after the renumbering, so that the block and its view describe the same part of the
      // tensor.
      shard.view.extents = shard.block.extents;
      d.shards.push_back(shard);
    }
    outputs.push_back(d);
    // A padded row is 9 elements of 2 bytes, so a batch takes 64 * 18 = 1152 bytes and batch 1
    // starts at image byte 1152. Tiles and addresses must agree with the shards above.
    application.outputs = {Binding{"output.0", "f16", {2, 64, 8},
                                   {RegionSlice{1, 0x1000, 0, 64 * 18}, RegionSlice{2, 0x1000, 64 * 18, 64 * 18}}}};
  }
  // Takes values in logical order without padding, and packs them into the layout the output
  // binding describes.
  Bytes image(const std::vector<float>& values) const {
    ValueMap map{{ValueId(2), {outputs[0].shape, values}}};
    return *korvel::diagnostic::pack_bindings(application.outputs, outputs, map);
  }
};

TEST(GemmSmoke, ChecksTheOutputExactly) {
  const GemmOutput g;
  auto expected = gemm_smoke_expected(g.outputs[0].shape);
  ASSERT_TRUE(expected);
  auto checks = check_gemm_output(g.application, g.outputs, g.image(*expected));
  ASSERT_TRUE(checks) << checks.error().report();
  // The count covers logical elements, 1024 of them; the padding element of each row is not
  // included.
  EXPECT_EQ(*checks, 2u * 64 * 8);
  EXPECT_EQ(gemm_smoke_record(262144), "gemmNumericalChecks=262144 numericalTest=PASS\n");

  // One element one binary16 step off fails: the tolerance is zero.
  auto off = *expected;
  // Changes batch 0, row 5, column 3. Adding one to the bit pattern gives the neighbouring
  // binary16 value, or the smallest subnormal if the element is zero, and the way through F32
  // loses nothing.
  off[5 * 8 + 3] = zaz_ozazoda::tensor::f32_from_f16(
      static_cast<std::uint16_t>(zaz_ozazoda::tensor::f16_from_f32(off[5 * 8 + 3]) + 1));
  auto failed = check_gemm_output(g.application, g.outputs, g.image(off));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("numerical comparison failed for 1/1024 logical shard values"))
      << failed.error().message();

  auto unnamed = g.outputs;
  // The output is found by its name, so a description with the right shape and storage is still
  // refused under another name.
  unnamed[0].name = "output.1";
  EXPECT_EQ(check_gemm_output(g.application, unnamed, g.image(*expected)).error().message(),
            "GEMM package has no logical output storage map");
}

// A rank-3 tensor stored whole on one tile, its last axis padded by one element.
DiagnosticTensor stored3(std::string name, ValueId value, std::vector<std::uint32_t> dims, std::uint16_t tile) {
  // Built like the shards of GemmOutput, but with all batches in one shard: the rows of one batch
  // come from row_shard, and the batch extent 0 to dims[0] is put in front.
  auto shard = row_shard(tile, Precision::f16(), {dims[1], dims[2]}, 0, dims[1], dims[2] + 1, tile, 0x1000);
  shard.block.tensor_type.shape.dims = dims;
  shard.block.extents.insert(shard.block.extents.begin(), zaz_ozazoda::tensor::ShardExtent{0, 0, dims[0], dims[0]});
  shard.block.extents[1].axis = 1;
  shard.block.extents[2].axis = 2;
  shard.view.extents = shard.block.extents;
  return DiagnosticTensor{std::move(name), {dims}, {shard}, value, Precision::f16()};
}

Binding binding3(std::string name, const std::vector<std::uint32_t>& dims, std::uint16_t tile) {
  // The size has to match the padding in stored3: dims {2, 4, 64} take 2 * 2 * 4 * 65 = 1040
  // bytes.
  return Binding{std::move(name), "f16", dims, {RegionSlice{tile, 0x1000, 0, 2ull * dims[0] * dims[1] * (dims[2] + 1)}}};
}

// ---- checked inferences ----

Application runnable(std::uint32_t invocations, bool weights) {
  Application app;
  // The order matters to ReferenceFixture, whose tests change the invocation count of "run"
  // through calls[1].
  app.host_exchange.calls = {ipu_package::HostCall{.name = "initialize"},
                             ipu_package::HostCall{.name = "run", .invocations = invocations}};
  // A placeholder without slices. Its presence is what makes a run include the initialize step;
  // tests that pack real weights replace it.
  if (weights) app.weights = {Binding{"w", "f16", {1}, {}}};
  return app;
}

// Each row gives the exact device steps, the messages and the inferences checked for one outcome.
// In the rows where a device step fails, the session is still closed.
TEST(RunCheckedInferences, Sequence) {
  struct Case {
    std::string name;
    std::uint32_t built, requested;
    bool weights;
    std::string fail_at;
    std::vector<std::string> steps;
    std::string error;   // outermost message, empty on success
    std::string stderr_text;
    std::vector<std::uint32_t> checked;
  };
  // Where the report goes depends on the failing step: start and run write it to stderr,
  // completion makes it the outermost error, and initialize asks for none. In the last row both
  // inferences finish but only 0 is checked, because the check of the last inference waits until
  // the tiles have completed.
  const std::vector<Case> cases = {
      {"two inferences with weights", 2, 2, true, "",
       {"open", "start", "initialize 3", "run 2", "finish", "run 2", "finish", "complete 9", "close"}, "", "", {0, 1}},
      {"no weights, no initialize", 1, 1, false, "", {"open", "start", "run 2", "finish", "complete 9", "close"}, "",
       "", {0}},
      {"count refused before any device call", 2, 3, true, "", {}, "requested 3 inference calls, but the package was built for 2", "", {}},
      {"start fails", 1, 1, true, "start", {"open", "start", "report", "close"}, "start failed",
       "startFailureDiagnostics=REPORT\n", {}},
      {"initialize fails without report", 1, 1, true, "initialize 3", {"open", "start", "initialize 3", "close"},
       "initialize 3 failed", "", {}},
      {"run fails", 2, 2, false, "run 2", {"open", "start", "run 2", "report", "close"}, "run 2 failed",
       "runFailureDiagnostics=REPORT\n", {}},
      {"completion fails after the last inference", 2, 2, false, "complete 9",
       {"open", "start", "run 2", "finish", "run 2", "finish", "complete 9", "report", "close"},
       "deviceFailureDiagnostics=REPORT", "", {0}},
  };
  // The sizes appear in the step names: 3 weight bytes give "initialize 3", 2 input bytes give
  // "run 2", and the timeout of 9 gives "complete 9".
  const Bytes weights(3, 1), input(2, 2);
  for (const auto& c : cases) {
    FakeDevice device;
    device.fail_at = c.fail_at;
    std::vector<std::uint32_t> checked;
    ::testing::internal::CaptureStderr();
    auto r = run_checked_inferences(
        device, runnable(c.built, c.weights), weights,
        [&](std::uint32_t) -> std::expected<std::span<const std::uint8_t>, ErrorChain> { return input; }, 9,
        c.requested, [&](std::uint32_t k, std::span<const std::uint8_t>) -> std::expected<void, ErrorChain> {
          checked.push_back(k);
          return {};
        });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text) << c.name;
    EXPECT_EQ(device.steps, c.steps) << c.name;
    EXPECT_EQ(checked, c.checked) << c.name;
    EXPECT_EQ(r.has_value(), c.error.empty()) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
  FakeDevice device;
  // A package without a run call gets its own message instead of being treated as built for zero
  // inferences.
  EXPECT_EQ(check_inference_count(Application{}, 1).error().message(), "package has no run call");
}

TEST(RunCheckedInferences, TellsTheCallerOnceTheWeightsAreOnTheDevice) {
  const Bytes weights(3, 1), input(2, 2);
  // Without weights there is no upload to report, so the callback must not be called at all.
  for (const bool with_weights : {true, false}) {
    FakeDevice device;
    auto r = run_checked_inferences(
        device, runnable(2, with_weights), weights,
        [&](std::uint32_t) -> std::expected<std::span<const std::uint8_t>, ErrorChain> { return input; }, 9, 2,
        [](std::uint32_t, std::span<const std::uint8_t>) -> std::expected<void, ErrorChain> { return {}; },
        [&] { device.steps.push_back("uploaded"); });
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> expected{"open", "start", "run 2", "finish", "run 2", "finish", "complete 9", "close"};
    // Position 2 is right after "open" and "start". The callback writes into the device's own step
    // list, which proves that it comes after initialize and before the first run.
    if (with_weights) expected.insert(expected.begin() + 2, {"initialize 3", "uploaded"});
    EXPECT_EQ(device.steps, expected) << with_weights;
  }
}

TEST(GemmSmoke, RunsOnceAndChecksTheDeviceOutput) {
  const std::vector<DiagnosticTensor> inputs{stored3("left", ValueId(0), {2, 4, 64}, 1),
                                             stored3("right", ValueId(1), {1, 64, 8}, 2)};
  const std::vector<DiagnosticTensor> outputs{stored3("output.0", ValueId(2), {2, 4, 8}, 3)};
  Application app = runnable(1, true);
  app.inputs = {binding3("left", {2, 4, 64}, 1)};
  app.weights = {binding3("right", {1, 64, 8}, 2)};
  app.outputs = {binding3("output.0", {2, 4, 8}, 3)};
  auto expected = gemm_smoke_expected(TensorShape({2, 4, 8}));
  ASSERT_TRUE(expected);
  ValueMap map{{ValueId(2), {TensorShape({2, 4, 8}), *expected}}};
  // The expected product in the padded output layout: rows of 18 bytes, 4 rows per batch, 144
  // bytes in all.
  const Bytes correct = *korvel::diagnostic::pack_bindings(app.outputs, outputs, map);

  FakeDevice device;
  device.outputs = {correct};
  ::testing::internal::CaptureStdout();
  const zaz_ozazoda::package::CompiledPackage compiled{.application = app, .inputs = inputs, .outputs = outputs};
  auto r = run_gemm(device, app, compiled, 4);
  // 2 * 4 * 8 = 64 logical elements are checked.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "gemmNumericalChecks=64 numericalTest=PASS\n");
  ASSERT_TRUE(r) << r.error().report();
  // Right is the weight image, 64 rows of 9 elements or 1152 bytes. Left is the input image, 8
  // rows of 65 elements or 1040 bytes.
  EXPECT_EQ(device.steps, (std::vector<std::string>{"open", "start", "initialize 1152", "run 1040", "finish",
                                                    "complete 4", "close"}));

  // Batch 1, row 0 must be right row 7; the device gave row 0 of batch 0.
  Bytes wrong = correct;
  // Batch 1 starts after 4 rows of 18 bytes, at byte 72. The 16 bytes copied are the 8 real
  // elements of a row, without its padding.
  std::copy_n(correct.begin(), 16, wrong.begin() + 4 * 18);
  FakeDevice other;
  other.outputs = {wrong};
  ::testing::internal::CaptureStdout();
  auto failed = run_gemm(other, app, compiled, 4);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("numerical comparison failed for ")) << failed.error().message();
}

TEST(RunCheckedInferences, OnTheSimulatedCard) {
  auto sim = stand_ins::device::SimulatedD600::create();
  auto device = stand_ins::device::open_simulated("/dev/ipu-test", sim).value();
  ASSERT_TRUE(device->initialize());
  ipu_package::Application app;
  // Two tiles, which the failure report at the end counts as counts=[2, 0, 0, 0].
  for (std::uint32_t t = 0; t < 2; ++t) app.tiles.push_back({t, 0x4C010, 0, tile_memory::kRuntimeState.start, {}});
  app.host_exchange.calls.push_back({.name = "run", .invocations = 2});
  const auto input = [](std::uint32_t) -> std::expected<std::span<const std::uint8_t>, ErrorChain> {
    return std::span<const std::uint8_t>{};
  };
  const auto check = [](std::uint32_t, std::span<const std::uint8_t>) -> std::expected<void, ErrorChain> {
    return {};
  };
  // The count is refused before a session attaches anything.
  auto refused = run_checked_inferences(device, app, {}, input, 1, 3, check);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "requested 3 inference calls, but the package was built for 2");
  // No attached buffers means that the refusal came before the session touched the card.
  EXPECT_TRUE(sim->attached_buffers().empty());

  // A failed start writes the device's report, then returns the driver's error.
  sim->mark_application_running();
  // With an application marked as running and the detach request failing with EIO, the session
  // cannot start.
  sim->faults().fail_request(ipu_driver::kDetachAllHostBuffers, EIO);
  ::testing::internal::CaptureStderr();
  auto failed = run_checked_inferences(device, app, {}, input, 1, 2, check);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_NE(err.find("startFailureDiagnostics=counts=[2, 0, 0, 0] firstUnexpected=[] contexts=[]\n"),
            std::string::npos)
      << err;
}

// ---- reference runs ----

// out = x + b over [2, 3] in F16, every tensor stored whole on one tile with
// rows padded to 4 columns.
struct ReferenceFixture : ::testing::Test {
  // The graph is declared first because the initializers of x, b and out add to it. In the same
  // way, inputs and outputs are references into compiled and have to follow it.
  zaz_ozazoda::graph::ComputeGraph graph;
  ValueId x = *graph.host_input("x", {2, 3});
  ValueId b = *graph.parameter("b", {2, 3});
  ValueId out = *graph.inferred_result(zaz_ozazoda::graph::Add{}, {x, b});
  Application application = runnable(1, true);
  zaz_ozazoda::package::CompiledPackage compiled;
  std::vector<DiagnosticTensor>& inputs = compiled.inputs;
  std::vector<DiagnosticTensor>& outputs = compiled.outputs;

  static DiagnosticTensor stored(std::string name, ValueId value, std::uint16_t tile) {
    // Two rows of 4 binary16 elements, 16 bytes. Bytes 6 to 7 and 14 to 15 are padding.
    return DiagnosticTensor{std::move(name), {{2, 3}}, {row_shard(tile, Precision::f16(), {2, 3}, 0, 2, 4, tile, 0x1000)},
                            value, Precision::f16()};
  }
  static Binding binding(std::string name, std::uint16_t tile) {
    return Binding{std::move(name), "f16", {2, 3}, {RegionSlice{tile, 0x1000, 0, 16}}};
  }

  void SetUp() override {
    (void)graph.set_outputs({out});
    inputs = {stored("x", x, 1), stored("b", b, 2)};
    outputs = {stored("output.0", out, 3)};
    application.inputs = {binding("x", 1)};
    application.weights = {binding("b", 2)};
    application.outputs = {binding("output.0", 3)};
    compiled.value_precisions = {{x, Precision::f16()}, {b, Precision::f16()}, {out, Precision::f16()}};
  }

  // What a correct device returns: the host reference, stored.
  Bytes device_output() {
    ::testing::internal::CaptureStdout();
    // Preparing the reference prints the precision record. It is captured and dropped here so that
    // it stays out of what the tests compare. GoogleTest allows one stdout capture at a time, so
    // this must not be called inside another.
    auto prepared = prepare_reference(graph, application, compiled, false, std::nullopt);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(prepared);
    ValueMap map{{out, {TensorShape({2, 3}), prepared->reference}}};
    // Packs the first binding alone, because a test may have added a profile binding, for which
    // outputs has no tensor description.
    auto image = korvel::diagnostic::pack_bindings(std::span(application.outputs).first(1), outputs, map);
    EXPECT_TRUE(image);
    return image.value_or(Bytes{});
  }

  // Runs with a timeout of 5, hence "complete 5" in the steps, and replaces printed on each call.
  // The default check has zero tolerance.
  std::expected<ReferenceRunResult, ErrorChain> run(FakeDevice& device, std::uint32_t inferences, bool fp32,
                                                    const std::optional<fs::path>& save, std::string& printed,
                                                    const korvel::diagnostic::OutputCheck& check =
                                                        korvel::diagnostic::Elementwise{0, 0}) {
    ::testing::internal::CaptureStdout();
    auto r = run_reference(device, application, graph, compiled, 5, check, fp32,
                           inferences, save, std::nullopt);
    printed = ::testing::internal::GetCapturedStdout();
    return r;
  }
};

TEST_F(ReferenceFixture, RecordsAndSavedImages) {
  TempDir dir;
  application.host_exchange.calls[1].invocations = 3;
  FakeDevice device;
  const Bytes correct = device_output();
  // Inferences differ only in padding: the same-output check passes.
  Bytes padded = correct;
  // Byte 6 belongs to element 3 of the first row, the padding column, so no logical value changes.
  padded[6] = 0x7E;
  device.outputs = {correct, padded, correct};
  std::string printed;
  auto r = run(device, 3, false, dir.path / "saved" / "deep", printed);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(printed,
            "referencePrecision=device\nreferenceInference=1 numericalTest=PASS\n"
            "referenceInference=2 numericalTest=PASS\nreferenceInference=3 numericalTest=PASS\n");
  // The returned image is not the second inference's, whose padding byte differs.
  EXPECT_EQ(r->output, correct);
  EXPECT_EQ(r->largest_error, 0.0f);
  const fs::path saved = dir.path / "saved" / "deep";
  EXPECT_EQ(read_bytes(saved / "output.bin"), correct);
  const Bytes weights = read_bytes(saved / "weights.bin");
  const Bytes input = read_bytes(saved / "input.bin");
  EXPECT_EQ(weights.size(), 16u);
  EXPECT_EQ(input.size(), 16u);
  // Steps 0 and 1 are "open" and "start"; the weight image is b's 16 stored bytes.
  EXPECT_EQ(device.steps[2], "initialize 16");

  // The pure single-precision reference sends the same images.
  FakeDevice again;
  again.outputs = {correct};
  application.host_exchange.calls[1].invocations = 1;
  // This has the same path as dir and empties it, so the saved images had to be read into memory
  // before this point.
  TempDir other;
  // The fp32 flag changes how the host computes its reference, not what the device is sent, so
  // both images must equal those of the first run.
  auto fp32 = run(again, 1, true, other.path, printed);
  EXPECT_TRUE(printed.starts_with("referencePrecision=fp32\n")) << printed;
  EXPECT_EQ(read_bytes(other.path / "weights.bin"), weights);
  EXPECT_EQ(read_bytes(other.path / "input.bin"), input);
}

TEST(ReferenceRecords, FixedPointErrors) {
  EXPECT_EQ(reference_record(0.25f), "referenceMaximumAbsoluteError=0.250000 numericalTest=PASS\n");
  EXPECT_EQ(mlp_smoke_record(4096, 0.0f), "mlpNumericalChecks=4096 maximumAbsoluteError=0.000000 numericalTest=PASS\n");
}

TEST_F(ReferenceFixture, Failures) {
  const Bytes correct = device_output();
  std::string printed;
  {
    // A changed stored element in the second inference names it.
    application.host_exchange.calls[1].invocations = 2;
    FakeDevice device;
    Bytes changed = correct;
    changed[0] ^= 1;  // still within no tolerance: element 0 differs from the first output
    device.outputs = {correct, changed};
    // A tolerance of 1 lets the flipped lowest bit pass the numerical comparison, so the failure
    // can come from nothing but the comparison with the first inference's output.
    auto r = run(device, 2, false, std::nullopt, printed, korvel::diagnostic::Elementwise{1, 1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "inference 2 changed output with identical inputs");
    EXPECT_TRUE(printed.ends_with("referenceInference=1 numericalTest=PASS\n")) << printed;
  }
  {
    // A device that computed something else fails the comparison.
    application.host_exchange.calls[1].invocations = 1;
    FakeDevice device;
    Bytes wrong = correct;
    // Byte 2 is the low byte of element 1, a logical value, so exactly one of the 6 elements
    // differs. Padding is not in the count.
    wrong[2] ^= 0x10;
    device.outputs = {wrong};
    auto r = run(device, 1, false, std::nullopt, printed);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("numerical comparison failed for 1/6")) << r.error().message();
    EXPECT_EQ(printed, "referencePrecision=device\n");
  }
  {
    // A wrong inference count is refused before the host reference and the device.
    TempDir dir;
    FakeDevice device;
    // The package is still built for one inference, as set in the block above. The empty output
    // and the absent directory show that nothing was prepared or saved.
    auto r = run(device, 2, false, dir.path / "s", printed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "requested 2 inference calls, but the package was built for 1");
    EXPECT_TRUE(device.steps.empty());
    EXPECT_EQ(printed, "");
    EXPECT_FALSE(fs::exists(dir.path / "s"));
  }
  {
    // Tiles that did not complete: the device's report is the outermost
    // context and the inference gets no record.
    FakeDevice device;
    device.fail_at = "complete 5";
    device.outputs = {correct};
    ::testing::internal::CaptureStderr();
    auto r = run(device, 1, false, std::nullopt, printed);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "deviceFailureDiagnostics=REPORT");
    // Messages run from the outermost inwards: the device's report first, then the step that
    // failed.
    ASSERT_GE(r.error().messages().size(), 2u);
    EXPECT_EQ(r.error().messages()[1], "complete 5 failed");
    EXPECT_EQ(printed, "referencePrecision=device\n");
  }
  {
    outputs[0].name = "output.1";
    FakeDevice device;
    auto r = run(device, 1, false, std::nullopt, printed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "package has no logical output storage map");
    // Restored so that the next case gets past the lookup by name and reaches the lookup by value.
    outputs[0].name = "output.0";
  }
  {
    // The graph has no value 77. This is the last case and each test gets a fresh fixture, so it
    // is not put back.
    outputs[0].value = ValueId(77);
    FakeDevice device;
    auto r = run(device, 1, false, std::nullopt, printed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "host reference has no graph output");
  }
}

TEST_F(ReferenceFixture, ProfileIsWrittenBeforeTheFirstComparison) {
  TempDir dir;
  // One profiled tile with one step: 8 sample bytes after the output's 16.
  application.profile_tiles = {{7, {ipu_package::profile::ProfileStep{}}}};
  // The slice offset is 0 because offsets count from the start of their own binding; in the whole
  // output image these bytes are 16 to 24.
  application.outputs.push_back(Binding{"profile.cycles", "u32", {2}, {RegionSlice{7, 0x70000, 0, 8}}});
  Bytes wrong = device_output();
  wrong[2] ^= 0x10;
  // Extends the 16 output bytes by two zero u32 words, which one step needs and which give
  // samples=1.
  wrong.resize(24, 0);
  FakeDevice device;
  device.outputs = {wrong};
  ::testing::internal::CaptureStdout();
  // Called directly because the fixture's run passes no profile request. The wrong output makes
  // the comparison fail, while the profile must already be on disk and its record must be the last
  // thing printed.
  auto r = run_reference(device, application, graph, compiled, 5,
                         korvel::diagnostic::Elementwise{0, 0}, false, 1, std::nullopt,
                         ProfileRequest{dir.path / "p.profile", 100});
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::exists(dir.path / "p.profile"));
  EXPECT_TRUE(printed.ends_with(fmt::format("profile={} tiles=1 samples=1\n", (dir.path / "p.profile").string())))
      << printed;
}

}  // namespace
