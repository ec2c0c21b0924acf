/*
 * Checks the numbers, record lines and error texts that the GEMM, projected attention and MLP
 * benchmarks produce, with a scripted device standing in for hardware. The first tests feed
 * hand-built bindings, timings and shapes to the counter readers and record formatters. The later
 * ones build a small compiled package, pack the device's reply in the order of the package's
 * output bindings, run a benchmark with stdout captured, and compare the exact text. The reply has
 * to follow that binding order, because tensor data and cycle counters share one host output
 * buffer. The last test calls the run-table arms with almost nothing loaded and expects a refusal.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "korvel/run/benchmark_arms.h"
#include "korvel/run/benchmarks.h"
#include "korvel/run/reference_run.h"
#include "korvel/tests/one_run_device.h"
#include "korvel/tests/row_shards.h"
#include "zaz-ozazoda/tensor/element_codes.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"

namespace {

// Host data lies in the host exchange aperture.
constexpr std::uint32_t kSlices = zaz_ozazoda::memory::kHostExchangeAperture.start;

using namespace korvel::run;
using ipu_package::Application;
using ipu_package::Binding;
using ipu_package::RegionSlice;
using korvel::diagnostic::DiagnosticTensor;
using korvel::diagnostic::ValueMap;
using support::ErrorChain;
using zaz_ozazoda::graph::ValueId;
using zaz_ozazoda::tensor::Precision;
using zaz_ozazoda::tensor::TensorShape;
namespace fs = std::filesystem;

// Writes the low byte first, so 0x12345678 becomes 78 56 34 12, the byte order in which the
// counter bindings are read back.
void append_u32(Bytes& bytes, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Gives sample i its own slice on tile i at offset size * i within the binding, so two samples of
// 4 bytes cover bytes 0 to 8. A size other than 4 makes slices that do not hold one u32 each,
// which the refusal test relies on. Zero samples give a binding with no slices.
Binding counters(std::string name, std::size_t samples, std::uint64_t size = 4) {
  Binding b{std::move(name), "u32", {static_cast<std::uint32_t>(samples)}, {}};
  for (std::size_t i = 0; i < samples; ++i)
    b.slices.push_back(RegionSlice{static_cast<std::uint32_t>(i), 0x4c100, size * i, size});
  return b;
}

using OneRun = korvel::testing::OneRunDevice;

// Hands back the printed text and stores the outcome in result, so a test can check both,
// including that a failed run printed nothing. The capture ends before any assertion runs, which
// keeps test messages out of the compared text.
std::string captured_run(const std::function<std::expected<void, ErrorChain>()>& f,
                         std::expected<void, ErrorChain>& result) {
  ::testing::internal::CaptureStdout();
  result = f();
  return ::testing::internal::GetCapturedStdout();
}

// ---- cycle counters ----

TEST(BenchmarkCycles, IntervalsFromTheProfileBindings) {
  // Either interval is set and error is unused, or interval is empty and error holds the full
  // expected message.
  struct Case {
    std::string name;
    std::vector<std::uint32_t> start, end;
    std::uint16_t tiles;
    std::optional<CycleInterval> interval;
    std::string error;
  };
  // An interval holds the largest difference first and the smallest second: 1100 - 100, 35 - 5 and
  // 27 - 7 give 1000, 30 and 20, hence {1000, 20}. Differences are taken modulo 2^32, so a counter
  // going from 0xFFFFFFF0 to 0x10 counts 0x20 cycles. A zero on one tile is accepted, but a
  // largest difference of zero is an error, and so is having no tiles.
  const std::vector<Case> cases = {
      {"largest and smallest", {100, 5, 7}, {1100, 35, 27}, 3, CycleInterval{1000, 20}, ""},
      {"a wrapped counter", {0xFFFFFFF0u, 0}, {0x10, 3}, 2, CycleInterval{0x20, 3}, ""},
      {"one zero interval beside others", {50, 60}, {50, 70}, 2, CycleInterval{10, 0}, ""},
      {"all zero", {9, 9}, {9, 9}, 2, std::nullopt, "benchmark cycle interval is zero"},
      {"no tiles", {}, {}, 0, std::nullopt, "benchmark cycle interval is zero"},
      {"one sample too many", {1, 2, 3}, {4, 5, 6}, 2, std::nullopt,
       "benchmark profile bindings have 3 start and 3 end samples for 2 tiles"},
      {"one sample too few", {1}, {4}, 2, std::nullopt,
       "benchmark profile bindings have 1 start and 1 end samples for 2 tiles"},
  };
  for (const auto& c : cases) {
    Application app;
    // The sample counts come from the vectors and not from tiles, so a case can disagree with its
    // tile count.
    app.outputs = {Binding{"output.0", "f16", {2}, {RegionSlice{0, kSlices, 0, 4}}},
                   counters("profile.start-cycle", c.start.size()), counters("profile.end-cycle", c.end.size())};
    // Four bytes for output.0 come first, then all start samples, then all end samples, matching
    // the order of app.outputs. Swapping the two loops would exchange starts and ends.
    Bytes output(4, 0);
    for (auto v : c.start) append_u32(output, v);
    for (auto v : c.end) append_u32(output, v);
    auto r = benchmark_cycles(app, output, c.tiles);
    if (c.interval) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, *c.interval) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

// Each refusal has its own message: a slice that is not 4 bytes long, a slice that ends past the
// host output, and an offset whose end does not fit in 64 bits.
TEST(BenchmarkCycles, UnreadableCounters) {
  Application app;
  app.outputs = {counters("profile.start-cycle", 2, 8)};
  EXPECT_EQ(binding_u32_values(app, Bytes(16, 0), "profile.start-cycle").error().message(),
            "profile binding profile.start-cycle contains a non-u32 slice");
  app.outputs = {counters("profile.start-cycle", 2)};
  // The second sample needs bytes 4 to 8, so a 7 byte output is one byte short.
  EXPECT_EQ(binding_u32_values(app, Bytes(7, 0), "profile.start-cycle").error().message(),
            "profile binding profile.start-cycle exceeds host output");
  // The offset becomes 2^64 - 2, and adding the 4 byte slice size wraps around. Without an
  // overflow check the wrapped end would look like a small offset inside the buffer.
  app.outputs[0].slices[1].offset = ~std::uint64_t{0} - 1;
  EXPECT_EQ(binding_u32_values(app, Bytes(8, 0), "profile.start-cycle").error().message(), "profile offset overflow");
  // A package without the binding fails with the package layer's error.
  EXPECT_FALSE(binding_u32_values(app, Bytes(8, 0), "profile.end-cycle"));
  // The bytes 78 56 34 12 have to come back as 0x12345678, which pins the little-endian reading.
  auto values = binding_u32_values(Application{.outputs = {counters("profile.end-cycle", 2)}},
                                   Bytes{1, 0, 0, 0, 0x78, 0x56, 0x34, 0x12}, "profile.end-cycle");
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (std::vector<std::uint32_t>{1, 0x12345678}));
}

// Counts distinct tiles, not slices: three slices on tiles 7, 3 and 7 give 2.
TEST(BenchmarkCycles, ActiveTiles) {
  Application app;
  app.outputs = {Binding{"output.0", "f16", {4}, {RegionSlice{7, kSlices, 0, 2}, RegionSlice{3, kSlices, 2, 2},
                                                  RegionSlice{7, 0x50100, 4, 4}}}};
  EXPECT_EQ(binding_tile_count(app).value(), 2);
  // Tiles 0 to 65535 make 65536 distinct tiles, one more than a u16 holds. The added slices are
  // zero bytes long and still count, and tiles 3 and 7 are not counted twice.
  for (std::uint32_t t = 0; t < 65536; ++t) app.outputs[0].slices.push_back(RegionSlice{t, kSlices, 8, 0});
  auto refused = binding_tile_count(app);
  ASSERT_FALSE(refused);
  // The chain lists the outer context first and the conversion error that caused it second.
  EXPECT_EQ(refused.error().messages(),
            (std::vector<std::string>{"binding tile count exceeds u16", "out of range integral type conversion attempted"}));
}

// ---- values and records ----

TEST(BenchmarkValues, GemmInputsAndTheAttentionClosedForm) {
  // "left" holds ones, every other input (named or not) a quarter.
  EXPECT_EQ(gemm_benchmark_input({"left", TensorShape({2, 3}), {}, ValueId(4), Precision::f16()}), 1.0f);
  EXPECT_EQ(gemm_benchmark_input({"right", TensorShape({3}), {}, ValueId(9), Precision::f16()}), 0.25f);
  EXPECT_EQ(gemm_benchmark_input({std::nullopt, TensorShape({1}), {}, ValueId(2), Precision::f16()}), 0.25f);

  // 1/1152 rounds to 0.0008678436279296875 in FP16, so b = 0.999755859375.
  EXPECT_EQ(projected_attention_expected(1152, 1), 0.999755859375f);
  // With no blocks the product is empty, so the result is exactly 1.
  EXPECT_EQ(projected_attention_expected(1152, 0), 1.0f);
  EXPECT_EQ(fmt::format("{:.6f}", projected_attention_expected(1152, 2)), "0.999512");
  EXPECT_EQ(fmt::format("{:.6f}", projected_attention_expected(1152, 4)), "0.999024");
  // Square-and-multiply: b^5 = b * (b^2)^2, each step rounded to single precision.
  const float b = 0.999755859375f;
  const float b2 = b * b;
  EXPECT_EQ(projected_attention_expected(1152, 5), b * (b2 * b2));
}

// Compares whole lines, so a change in field order, spacing or number of decimals fails here.
// Without timing, a record drops its tile, byte, cycle and throughput fields and says
// profiling=false instead.
TEST(BenchmarkRecords, FieldOrderAndPrecisions) {
  const GemmBenchmarkShape gemm{3, 4, 64, 16};
  EXPECT_EQ(gemm_benchmark_record(gemm, std::nullopt, 0.00125f),
            "workload=gemm-f16-r4-k64-c16 benchmark=gemm-f16 rows=4 inner=64 columns=16 profiling=false "
            "maximumAbsoluteError=0.001250\n");
  // 2 x 4 x 64 x 16 = 8192 operations in 1000 cycles at 1 GHz on 3 tiles of 128 per cycle.
  const BenchmarkTiming timing{2, 3, 512, 2048, {1000, 0}, 1'000'000'000};
  // 1000 cycles at 1 GHz last one microsecond, so 8192 operations are 0.008 tflops. The peak is 3
  // x 128 x 1 GHz = 0.384, taken over the execution tiles and not the 2 active ones, and 8192 /
  // 384000 gives 2.13 percent.
  EXPECT_EQ(gemm_benchmark_record(gemm, timing, 0.0f),
            "workload=gemm-f16-r4-k64-c16 benchmark=gemm-f16 rows=4 inner=64 columns=16 activeTiles=2 "
            "executionTiles=3 inputBytes=512 weightBytes=2048 cycles=1000 minimumTileCycles=0 deviceMicroseconds=1.000 "
            "tflops=0.008 peakTflops=0.384 efficiencyPercent=2.13 maximumAbsoluteError=0.000000\n");

  const MlpBenchmarkShape mlp{1472, 4, 729, 1152, 4304, 2};
  EXPECT_EQ(mlp_benchmark_record(mlp, std::nullopt, 0.5f),
            "workload=siglip-mlp-f16-b4-t729-d1152-h4304-n2 benchmark=siglip-mlp-f16 batch=4 tokens=729 "
            "dimension=1152 hiddenDimension=4304 blocks=2 biases=false profiling=false maximumAbsoluteError=0.500000\n");
  // 2916 x 4 x 1152 x 4304 x 2 operations in 2,000,000 cycles at 1.85 GHz.
  const BenchmarkTiming mlp_timing{1400, 1472, 100, 200, {2'000'000, 1'500'000}, 1'850'000'000};
  // rows=2916 is batch 4 times 729 tokens and appears only in the profiled form. 2,000,000 cycles
  // at 1.85 GHz take 1081.081 microseconds, and the peak is 1472 x 128 x 1.85 GHz = 348.570
  // tflops.
  EXPECT_EQ(mlp_benchmark_record(mlp, mlp_timing, 0.015625f),
            "workload=siglip-mlp-f16-b4-t729-d1152-h4304-n2 benchmark=siglip-mlp-f16 batch=4 tokens=729 rows=2916 "
            "dimension=1152 hiddenDimension=4304 blocks=2 biases=false activeTiles=1400 executionTiles=1472 "
            "inputBytes=100 weightBytes=200 cycles=2000000 minimumTileCycles=1500000 deviceMicroseconds=1081.081 "
            "effectiveGemmTflops=106.990 peakTflops=348.570 efficiencyPercent=30.69 maximumAbsoluteError=0.015625\n");

  EXPECT_EQ(projected_attention_record(4608, 2, projected_attention_expected(1152, 2), 0.0001f),
            "attentionNumericalChecks=4608 blocks=2 expected=0.999512 maxError=0.000100 numericalTest=PASS\n");
  // 188,416 operations a cycle on 1472 tiles: 1,884,160,000 in 20,000 cycles is half the peak.
  EXPECT_EQ(device_cycles_record("benchmark=siglip-vit-f16 layers=27", 1'884'160'000.0, {20'000, 19'000},
                                 1'500'000'000, 1472),
            "benchmark=siglip-vit-f16 layers=27 cycles=20000 minimumTileCycles=19000 deviceMicroseconds=13.333 "
            "flop=1884160000 tflops=141.312 peakTflops=282.624 efficiencyPercent=50.00\n");
}

// ---- the GEMM benchmark ----

DiagnosticTensor matrix(std::string name, ValueId value, std::uint32_t rows, std::uint32_t columns,
                        std::uint16_t tile, std::uint32_t row_begin = 0, std::uint32_t row_end = 0) {
  // Zero stands for "up to the last row", so a call without a row range gets one shard that holds
  // the whole matrix.
  if (row_end == 0) row_end = rows;
  return DiagnosticTensor{std::move(name),
                          TensorShape({rows, columns}),
                          {korvel::testing::row_shard(tile, Precision::f16(), {rows, columns}, row_begin, row_end,
                                                      columns, tile, kSlices)},
                          value,
                          Precision::f16()};
}

// left [4, 64] x right [64, 16]: output.0 [4, 16] in two row halves on tiles 3
// and 4; profiled packages add the cycle bindings of three execution tiles.
struct GemmBenchmark : ::testing::Test {
  // Has to stay declared above app, which is a reference into it and is bound in declaration
  // order.
  zaz_ozazoda::package::CompiledPackage compiled;
  Application& app = compiled.application;
  // Three execution tiles, then rows, inner and columns. The 3 is what the number of counter
  // samples is checked against.
  GemmBenchmarkShape shape{3, 4, 64, 16};
  BenchmarkRun run{1'000'000'000, 5, std::nullopt, true};
  // The process id keeps test processes that run at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("korvel-bench-" + std::to_string(::getpid()));

  // The byte sizes follow from two bytes per FP16 element: left is 4 x 64 x 2 = 512, right is 64 x
  // 16 x 2 = 2048, and each output half is 2 x 16 x 2 = 64. Changing a shape means changing the
  // matching slices as well.
  void SetUp() override {
    app.host_exchange.calls = {{.name = "initialize"}, {.name = "run"}};
    compiled.inputs = {matrix("left", ValueId(0), 4, 64, 1), matrix("right", ValueId(1), 64, 16, 2)};
    DiagnosticTensor out = matrix("output.0", ValueId(2), 4, 16, 3, 0, 2);
    // Builds a second tensor only to take its shard for rows 2 to 4, so that one logical output is
    // spread over two tiles.
    out.shards.push_back(matrix("output.0", ValueId(2), 4, 16, 4, 2, 4).shards[0]);
    compiled.outputs = {out};
    app.inputs = {Binding{"left", "f16", {4, 64}, {RegionSlice{1, kSlices, 0, 512}}}};
    // Bound as a weight and not as an input, which is why its data travels with the "initialize"
    // call and not with "run".
    app.weights = {Binding{"right", "f16", {64, 16}, {RegionSlice{2, kSlices, 0, 2048}}}};
    app.outputs = {
        Binding{"output.0", "f16", {4, 16}, {RegionSlice{3, kSlices, 0, 64}, RegionSlice{4, kSlices, 64, 64}}}};
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Appends start counters, the step cycles of tile 7 and end counters, in the order in which
  // output() writes its words. It adds to app.outputs on every call, so a test calls it once at
  // most.
  void add_profile(std::size_t samples) {
    app.profile_tiles = {{7, {ipu_package::profile::ProfileStep{}}}};
    app.outputs.push_back(counters("profile.start-cycle", samples));
    app.outputs.push_back(Binding{"profile.cycles", "u32", {2}, {RegionSlice{7, 0x70000, 0, 8}}});
    app.outputs.push_back(counters("profile.end-cycle", samples));
  }

  // The output a device computing left x right gives, `result` everywhere.
  Bytes output(float result, std::size_t samples) {
    ValueMap map{{ValueId(2), {TensorShape({4, 16}), std::vector<float>(64, result)}}};
    // Only the first binding is packed from tensor values, since the profile bindings have no
    // logical tensor in compiled.outputs. output.0 therefore has to stay first in app.outputs.
    Bytes bytes = *korvel::diagnostic::pack_bindings(std::span(app.outputs).first(1), compiled.outputs, map);
    if (samples == 0) return bytes;
    // The differences to the end values are 1000, 0, 0x20 (wrapped) and 1. Three samples thus give
    // a largest interval of 1000 and a smallest of 0. The arrays hold four entries, so samples may
    // be at most 4.
    const std::uint32_t start[] = {100, 200, 0xFFFFFFF0u, 1};
    const std::uint32_t end[] = {1100, 200, 0x10, 2};
    for (std::size_t i = 0; i < samples; ++i) append_u32(bytes, start[i]);
    // The two words of profile.cycles on tile 7. They are 10 cycles apart, which becomes
    // criticalTileSpan=10.
    append_u32(bytes, 10);
    append_u32(bytes, 20);
    for (std::size_t i = 0; i < samples; ++i) append_u32(bytes, end[i]);
    return bytes;
  }

  // Reads shape, run and compiled from the fixture at the moment of the call, so a test can alter
  // them between two calls.
  std::string bench(OneRun& device, std::expected<void, ErrorChain>& result) {
    return captured_run([&] { return run_gemm_benchmark(device, app, compiled, shape, run); }, result);
  }
};

// No profile bindings are added here, so a benchmark that looked for them would fail.
TEST_F(GemmBenchmark, UnprofiledNeverReadsTheProfileBindings) {
  run.profiling = false;
  OneRun device;
  // Each output element sums 64 products of 1.0 and 0.25, which is 16.0.
  device.output = output(16.0f, 0);
  std::expected<void, ErrorChain> r;
  const std::string printed = bench(device, r);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(printed,
            "workload=gemm-f16-r4-k64-c16 benchmark=gemm-f16 rows=4 inner=64 columns=16 profiling=false "
            "maximumAbsoluteError=0.000000\n");
  // Weights 0.25 (0x3400) go with "initialize", the left operand 1.0 (0x3c00) with "run".
  ASSERT_EQ(device.sent.size(), 2u);
  EXPECT_EQ(device.sent[0].size(), 2048u);
  EXPECT_EQ(device.sent[1].size(), 512u);
  for (std::size_t i = 0; i < 2048; i += 2) ASSERT_EQ(device.sent[0][i] | device.sent[0][i + 1] << 8, 0x3400) << i;
  for (std::size_t i = 0; i < 512; i += 2) ASSERT_EQ(device.sent[1][i] | device.sent[1][i + 1] << 8, 0x3c00) << i;
}

TEST_F(GemmBenchmark, ProfiledRecordAfterTheProfileRecord) {
  // Three samples match the three execution tiles in shape.
  add_profile(3);
  run.profile_output = dir / "gemm.profile";
  OneRun device;
  device.output = output(16.0f, 3);
  std::expected<void, ErrorChain> r;
  std::string printed = bench(device, r);
  ASSERT_TRUE(r) << r.error().report();
  const std::string record =
      "workload=gemm-f16-r4-k64-c16 benchmark=gemm-f16 rows=4 inner=64 columns=16 activeTiles=2 executionTiles=3 "
      "inputBytes=512 weightBytes=2048 cycles=1000 minimumTileCycles=0 deviceMicroseconds=1.000 tflops=0.008 "
      "peakTflops=0.384 efficiencyPercent=2.13 maximumAbsoluteError=0.000000\n";
  // Tile 7's one step (an exchange) against the best even split of 4 x 64 x 16
  // over 3 tiles: 3 x 1 blocks of 2 x 16, 4 x (4 x 2 + 160) + 294 cycles.
  const std::string critical =
      "criticalTile=7 criticalTileSpan=10 computeCycles=0 exchangeCycles=10 syncCycles=0 idleCycles=0 "
      "kernelBoundCycles=966 kernelBoundSplit=gemm:3x1 kernelBoundTile=2x16 kernelBoundWeights=interleaved "
      "kernelBoundRatio=1.04\n";
  // The profile line comes first, then the benchmark record, then the critical tile. The ratio in
  // the last line is the measured 1000 cycles over the bound of 966, or 1.04.
  EXPECT_EQ(printed, fmt::format("profile={} tiles=1 samples=1\n", run.profile_output->string()) + record + critical);
  EXPECT_TRUE(fs::exists(*run.profile_output));

  // Without a profile path the benchmark record and the critical tile's.
  run.profile_output.reset();
  printed = bench(device, r);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(printed, record + critical);
}

// The blocks share one fixture, so changes carry over: the profile bindings added in the first
// block stay in app.outputs, and profiling stays off from the second block on.
TEST_F(GemmBenchmark, Failures) {
  std::expected<void, ErrorChain> r;
  {
    // One sample more than the execution tiles: nothing is printed, no report written.
    add_profile(4);
    run.profile_output = dir / "p";
    OneRun device;
    device.output = output(16.0f, 4);
    EXPECT_EQ(bench(device, r), "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "benchmark profile bindings have 4 start and 4 end samples for 3 tiles");
    EXPECT_FALSE(fs::exists(dir / "p"));
  }
  {
    // 16.25 is outside 0.01 + 0.002 x 16 of 16.
    run.profiling = false;
    OneRun device;
    // The allowed error is 0.042 and the value is off by 0.25. No counter words follow the tensor,
    // although the package still has the profile bindings, because an unprofiled run does not read
    // them.
    device.output = output(16.25f, 0);
    EXPECT_EQ(bench(device, r), "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("numerical comparison failed")) << r.error().message();
  }
  {
    OneRun device;
    device.output = output(16.0f, 0);
    // Renamed only after the reply is packed, because output() needs the original name. The
    // binding is still called output.0, so no logical tensor matches it.
    compiled.outputs[0].name = "output.1";
    bench(device, r);
    EXPECT_EQ(r.error().message(), "benchmark package has no logical output storage map");
    compiled.outputs[0].name = "output.0";
  }
  {
    // Refused before the device is used.
    OneRun device;
    run.clock_hz = 0;
    bench(device, r);
    EXPECT_EQ(r.error().message(), "benchmark clock must be nonzero");
    // The clock is made nonzero again so that the shape error is the one reported. An inner size
    // of 60 is not a multiple of 64.
    run.clock_hz = 1;
    shape.inner = 60;
    bench(device, r);
    EXPECT_EQ(r.error().message(),
              "benchmark rows must be nonzero, inner must be a multiple of 64, and columns must be a multiple of 16");
    // Covers both calls above: neither the bad clock nor the bad shape let any data reach the
    // device.
    EXPECT_TRUE(device.sent.empty());
  }
}

// ---- the projected attention benchmark ----

// "input" and "weight.0" [4, 16] on tiles 1 and 2, "output.0" on tile 3.
zaz_ozazoda::package::CompiledPackage attention_package() {
  zaz_ozazoda::package::CompiledPackage compiled;
  Application& app = compiled.application;
  app.host_exchange.calls = {{.name = "run"}};
  compiled.inputs = {matrix("input", ValueId(0), 4, 16, 1), matrix("weight.0", ValueId(1), 4, 16, 2)};
  compiled.outputs = {matrix("output.0", ValueId(2), 4, 16, 3)};
  app.inputs = {Binding{"input", "f16", {4, 16}, {RegionSlice{1, kSlices, 0, 128}}},
                Binding{"weight.0", "f16", {4, 16}, {RegionSlice{2, kSlices, 0, 128}}}};
  return compiled;
}

TEST(ProjectedAttentionBenchmark, ComparesWithTheClosedForm) {
  zaz_ozazoda::package::CompiledPackage compiled = attention_package();
  Application& app = compiled.application;
  app.outputs = {Binding{"output.0", "f16", {4, 16}, {RegionSlice{3, kSlices, 0, 128}}}};
  // Captures app and compiled by reference and packs against app.outputs, which has to be filled
  // before the first call.
  const auto device_output = [&](float v) {
    ValueMap map{{ValueId(2), {TensorShape({4, 16}), std::vector<float>(64, v)}}};
    return *korvel::diagnostic::pack_bindings(app.outputs, compiled.outputs, map);
  };
  const BenchmarkRun run{1, 5, std::nullopt, false};
  std::expected<void, ErrorChain> r;

  OneRun device;
  // b^2 is about 0.99951178 and is stored in FP16 as 0.99951172. The difference is far below the
  // six printed decimals, so maxError reads 0.000000.
  device.output = device_output(projected_attention_expected(1152, 2));
  std::string printed =
      captured_run([&] { return run_projected_attention_benchmark(device, app, compiled, {2, 16}, run); }, r);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(printed, "attentionNumericalChecks=64 blocks=2 expected=0.999512 maxError=0.000000 numericalTest=PASS\n");
  // "input" holds 1.0, every other input FP16(1/1152).
  ASSERT_EQ(device.sent.size(), 1u);
  // Byte 0 starts "input" and byte 128 starts "weight.0", each element being two bytes with the
  // low one first.
  EXPECT_EQ(device.sent[0][0] | device.sent[0][1] << 8, 0x3c00);
  EXPECT_EQ(device.sent[0][128] | device.sent[0][129] << 8, zaz_ozazoda::tensor::f16_from_f32(1.0f / 1152));

  // 0.98 is more than 0.02 below b^2.
  device.output = device_output(0.978f);
  // The reply is about 0.0215 below the expected 0.999512, and the failed comparison leaves no
  // record behind.
  printed = captured_run([&] { return run_projected_attention_benchmark(device, app, compiled, {2, 16}, run); }, r);
  ASSERT_FALSE(r);
  EXPECT_EQ(printed, "");

  // 16 heads go with the width of 1152 above, or 72 a head. 0x10000000 heads at that rate need
  // more than 32 bits.
  captured_run([&] { return run_projected_attention_benchmark(device, app, compiled, {2, 0x10000000}, run); }, r);
  EXPECT_EQ(r.error().message(), "attention model width overflow");
  device.output = device_output(1.0f);
  // 0x80000000 blocks is one more than a signed 32-bit integer holds, so the conversion fails
  // instead of turning negative.
  captured_run([&] { return run_projected_attention_benchmark(device, app, compiled, {0x80000000u, 16}, run); }, r);
  EXPECT_EQ(r.error().message(), "out of range integral type conversion attempted");
}

// Profiled: the device cycles of the graph's products and the critical tile
// against their kernel bound follow the attention's record.
TEST(ProjectedAttentionBenchmark, ProfiledRunRecordsTheDeviceCyclesAndTheCriticalTile) {
  // The operation count comes from this graph and not from the package, whose weight.0 is only 4 x
  // 16: a 4 x 16 input times a 16 x 16 weight is 2 x 4 x 16 x 16 = 2048 operations.
  zaz_ozazoda::graph::ComputeGraph graph;
  const ValueId input = *graph.host_input("input", {1, 4, 16});
  const ValueId weight = *graph.parameter("weight.0", {16, 16});
  ASSERT_TRUE(graph.set_outputs({*graph.gemm(input, weight)}));
  zaz_ozazoda::package::CompiledPackage compiled = attention_package();
  Application& app = compiled.application;
  app.outputs = {Binding{"output.0", "f16", {4, 16}, {RegionSlice{3, kSlices, 0, 128}}},
                 counters("profile.start-cycle", 1),
                 Binding{"profile.cycles", "u32", {2}, {RegionSlice{7, 0x70000, 0, 8}}},
                 counters("profile.end-cycle", 1)};
  app.profile_tiles = {{7, {ipu_package::profile::ProfileStep{}}}};
  ValueMap map{{ValueId(2), {TensorShape({4, 16}), std::vector<float>(64, projected_attention_expected(1152, 2))}}};
  OneRun device;
  device.output = *korvel::diagnostic::pack_bindings(std::span(app.outputs).first(1), compiled.outputs, map);
  // In binding order: the start counter 100, the two step words 10 and 30, the end counter 2148.
  // That gives 2148 - 100 = 2048 device cycles and a critical tile span of 20.
  for (const std::uint32_t word : {100u, 10u, 30u, 2148u}) append_u32(device.output, word);

  std::expected<void, ErrorChain> r;
  const std::string printed = captured_run(
      [&] {
        // The last field is the number of execution tiles, which sets the peak to 128 operations a
        // cycle, so 2048 operations in 2048 cycles are 0.78 percent of it. The kernel bound ratio
        // is 2048 / 470 = 4.36.
        return run_projected_attention_benchmark(device, app, compiled, {2, 16, &graph, 1},
                                                 BenchmarkRun{1'000'000'000, 5, std::nullopt, true});
      },
      r);
  ASSERT_TRUE(r) << r.error().report();
  // 2 x 4 x 16 x 16 operations in 2048 cycles on one tile of 128 a cycle;
  // the one product on one tile, 1 x 1 x (4 x 4 + 160) + 294.
  EXPECT_EQ(printed,
            "attentionNumericalChecks=64 blocks=2 expected=0.999512 maxError=0.000000 numericalTest=PASS\n"
            "benchmark=siglip-attention-f16 heads=16 blocks=2 cycles=2048 minimumTileCycles=2048 "
            "deviceMicroseconds=2.048 flop=2048 tflops=0.001 peakTflops=0.128 efficiencyPercent=0.78\n"
            "criticalTile=7 criticalTileSpan=20 computeCycles=0 exchangeCycles=20 syncCycles=0 idleCycles=0 "
            "kernelBoundCycles=470 kernelBoundSplit=gemm:1x1 kernelBoundTile=4x16 kernelBoundWeights=interleaved "
            "kernelBoundRatio=4.36\n");
}

// ---- the MLP benchmark ----

// The run behind the MLP benchmark is the reference run; out = x + b stands
// in for the MLP graph, stored whole on tiles 1 to 3.
TEST(SiglipMlpBenchmark, ReferenceRunThenTheRecord) {
  zaz_ozazoda::graph::ComputeGraph graph;
  const ValueId x = *graph.host_input("x", {2, 3});
  const ValueId b = *graph.parameter("b", {2, 3});
  const ValueId out = *graph.inferred_result(zaz_ozazoda::graph::Add{}, {x, b});
  ASSERT_TRUE(graph.set_outputs({out}));
  zaz_ozazoda::package::CompiledPackage compiled;
  Application& app = compiled.application;
  app.host_exchange.calls = {{.name = "initialize"}, {.name = "run"}};
  compiled.inputs = {matrix("x", x, 2, 3, 1), matrix("b", b, 2, 3, 2)};
  compiled.outputs = {matrix("output.0", out, 2, 3, 3)};
  compiled.value_precisions = {{x, Precision::f16()}, {b, Precision::f16()}, {out, Precision::f16()}};
  // Six FP16 elements take 12 bytes, the figure the record shows as inputBytes and weightBytes.
  app.inputs = {Binding{"x", "f16", {2, 3}, {RegionSlice{1, kSlices, 0, 12}}}};
  app.weights = {Binding{"b", "f16", {2, 3}, {RegionSlice{2, kSlices, 0, 12}}}};
  app.outputs = {Binding{"output.0", "f16", {2, 3}, {RegionSlice{3, kSlices, 0, 12}}},
                 counters("profile.start-cycle", 1), counters("profile.end-cycle", 1)};

  ::testing::internal::CaptureStdout();
  // Run once ahead of the benchmark to learn the reference values. Its printed lines are captured
  // and dropped.
  auto prepared = prepare_reference(graph, app, compiled, false, std::nullopt);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(prepared);
  // The device replies with the reference itself, so the comparison passes with an error of zero.
  ValueMap map{{out, {TensorShape({2, 3}), prepared->reference}}};
  OneRun device;
  device.output = *korvel::diagnostic::pack_bindings(std::span(app.outputs).first(1), compiled.outputs, map);
  // Start 5 and end 1005 on the single tile give 1000 cycles.
  append_u32(device.output, 5);
  append_u32(device.output, 1005);

  // Describes the record only and is not derived from the small graph. 6 rows x 4 x 64 x 256 =
  // 393,216 operations in one microsecond are 0.393 tflops, against a one-tile peak of 0.128. This
  // is why the efficiency can read 307.20 percent.
  const MlpBenchmarkShape shape{1, 2, 3, 64, 256, 1};
  std::expected<void, ErrorChain> r;
  std::string printed = captured_run(
      [&] { return run_siglip_mlp_benchmark(device, app, graph, compiled, shape, {1'000'000'000, 5, std::nullopt, true}); },
      r);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(printed,
            "referencePrecision=device\nreferenceInference=1 numericalTest=PASS\n"
            "workload=siglip-mlp-f16-b2-t3-d64-h256-n1 benchmark=siglip-mlp-f16 batch=2 tokens=3 rows=6 dimension=64 "
            "hiddenDimension=256 blocks=1 biases=false activeTiles=1 executionTiles=1 inputBytes=12 weightBytes=12 "
            "cycles=1000 minimumTileCycles=1000 deviceMicroseconds=1.000 effectiveGemmTflops=0.393 peakTflops=0.128 "
            "efficiencyPercent=307.20 maximumAbsoluteError=0.000000\n");

  printed = captured_run(
      [&] { return run_siglip_mlp_benchmark(device, app, graph, compiled, shape, {1, 5, std::nullopt, false}); }, r);
  ASSERT_TRUE(r) << r.error().report();
  // Only the end is compared, because the lines of the reference run come before the record.
  EXPECT_TRUE(printed.ends_with(" blocks=1 biases=false profiling=false maximumAbsoluteError=0.000000\n")) << printed;

  // A zero clock is refused even with profiling off, where no time would be computed from it.
  captured_run([&] { return run_siglip_mlp_benchmark(device, app, graph, compiled, shape, {0, 5, std::nullopt, false}); },
               r);
  EXPECT_EQ(r.error().message(), "benchmark clock must be nonzero");
  captured_run(
      [&] {
        // A model dimension of 60 is not a multiple of 64, while the other fields stay valid.
        return run_siglip_mlp_benchmark(device, app, graph, compiled, {1, 2, 3, 60, 256, 1}, {1, 5, std::nullopt, false});
      },
      r);
  EXPECT_EQ(r.error().message(),
            "MLP batch/tokens and hidden dimension must be nonzero, and model dimension must be a nonzero multiple of 64");
}

}  // namespace

namespace {

// ---- the run-table arms ----

TEST(BenchmarkArms, RefuseAReusedPackageBeforeTheDevice) {
  // Each arm has to return its error before it touches the parts of the run that are null here. A
  // new use of one of them ahead of the check would crash this test.
  const korvel::options::Arguments args;
  const Derived derived{64, 4608, {}, {}};
  const LoadedRun run{&args, &derived, nullptr, nullptr, nullptr, nullptr};
  struct Case {
    // One signature for all arms lets a single loop call them with the same run.
    std::function<std::expected<void, ErrorChain>(const LoadedRun&)> arm;
    std::string error;
  };
  const std::vector<Case> cases = {
      {checked_gemm_benchmark, "GEMM validation needs logical storage metadata"},
      {checked_siglip_mlp_benchmark,
       "large MLP numerical validation requires rebuilding the package without --reuse-package"},
      {checked_projected_attention_benchmark, "attention validation needs logical storage metadata"},
  };
  for (const auto& c : cases) {
    auto r = c.arm(run);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
