// The checked runs on the simulated D600 with compiled packages: mlp-smoke,
// where the values compared with the host reference are the ones the device
// computed, so a weight changed on its way to the device fails the run while
// the host reference stays as it was; and attention-smoke, whose check reads
// the package's bindings through its own fixed layouts; and an F32 product
// whose inner dimension is split over tile groups, its F32 partials summed
// in F32.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>

#include "korvel/diagnostic/compare.h"
#include "korvel/run/attention_smoke.h"
#include "korvel/run/device_inferences.h"
#include "korvel/run/open_and_load.h"
#include "korvel/run/pipeline.h"
#include "korvel/run/reference_run.h"
#include "stand-ins/device/open.h"
#include "support/log.h"
#include "zaz-ozazoda/compile/build_package.h"
#include "zaz-ozazoda/compile/package_config.h"
#include "zaz-ozazoda/tensor/element_codes.h"

namespace {

using korvel::run::Bytes;
using support::ErrorChain;

// Passes every step to the session on the loaded card; the weight image of
// "initialize" is changed at one byte first when `changed_byte` is set.
class ChangedWeights final : public korvel::run::InferenceDevice {
 public:
  ChangedWeights(runtime::DeviceHandle device, const ipu_package::Application* application,
                 std::optional<std::uint64_t> changed_byte)
      : session_(std::move(device), application), changed_byte_(changed_byte) {}

  std::expected<void, ErrorChain> open_session() override { return session_.open_session(); }
  std::expected<void, ErrorChain> start_session() override { return session_.start_session(); }
  std::expected<void, ErrorChain> initialize(std::span<const std::uint8_t> weights) override {
    Bytes sent(weights.begin(), weights.end());
    if (changed_byte_) sent.at(*changed_byte_) ^= 0x40;  // an exponent bit of a binary16 weight
    return session_.initialize(sent);
  }
  std::expected<void, ErrorChain> invoke_run(std::span<const std::uint8_t> input) override {
    return session_.invoke_run(input);
  }
  std::expected<korvel::run::OutputBytes, ErrorChain> finish_run() override { return session_.finish_run(); }
  std::expected<void, ErrorChain> wait_for_completion(std::uint64_t timeout) override {
    return session_.wait_for_completion(timeout);
  }
  std::string failure_report() override { return session_.failure_report(); }
  void close_session() override { session_.close_session(); }

 private:
  korvel::run::SessionInferences session_;
  std::optional<std::uint64_t> changed_byte_;
};

struct Compiled {
  zaz_ozazoda::graph::ComputeGraph graph;
  zaz_ozazoda::package::CompiledPackage package;
  std::filesystem::path bootloader;
};

// The workload compiled on 64 tiles as `korvel` compiles it; none on failure.
Compiled* compile(korvel::options::Workload workload) {
  korvel::options::Arguments a;
  a.workload = workload;
  a.tiles = 64;
  a.sdk = KORVEL_STAND_IN_SDK_DIR;
  const auto d = korvel::run::derive(a, KORVEL_DEFAULT_RUNTIME_SOURCE);
  auto setup = korvel::run::configure_pipeline(a, d);
  EXPECT_TRUE(setup) << setup.error().message();
  if (!setup) return nullptr;
  auto config = korvel::run::configure_package(a, d, setup->pipeline);
  EXPECT_TRUE(config) << config.error().message();
  if (!config) return nullptr;
  auto built = zaz_ozazoda::compile::build_package(setup->graph, *config);
  EXPECT_TRUE(built) << built.error().message();
  if (!built) return nullptr;
  return new Compiled{std::move(setup->graph), std::move(*built), d.bootloader};
}

// The package loaded onto a fresh simulated card.
std::expected<runtime::DeviceHandle, korvel::run::RunError> load(const Compiled& compiled) {
  std::ifstream in(compiled.bootloader, std::ios::binary);
  const Bytes bootloader{std::istreambuf_iterator<char>(in), {}};
  const std::uint8_t configuration[] = {'D', 'U', 'D', 'I', 'Z', 'U', '1', 0, 0, 0, 0, 0};
  const auto& app = compiled.package.application;
  return korvel::run::open_and_load_once("/dev/ipu-none", configuration, app, bootloader,
                                         app.host_exchange.startup_mark, [](std::string_view path) {
                                           return stand_ins::device::open_simulated(
                                               path, stand_ins::device::SimulatedD600::create());
                                         });
}

// The workload on 64 tiles, compiled once for the cases of a fixture.
template <korvel::options::Workload W>
class CompiledOnce : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { compiled_ = compile(W); }
  static void TearDownTestSuite() {
    delete compiled_;
    compiled_ = nullptr;
  }
  static inline Compiled* compiled_ = nullptr;
};

class MlpSmokeOnTheSimulatedCard : public CompiledOnce<korvel::options::Workload::MlpSmoke> {
 protected:
  // The byte image position of one stored element of the weight "right.0".
  static std::uint64_t first_weight_byte() {
    const auto& app = compiled_->package.application;
    std::uint64_t base = 0;
    for (const auto& binding : app.weights) {
      if (binding.name == "right.0") {
        for (const auto& d : compiled_->package.inputs) {
          if (d.name != "right.0") continue;
          std::optional<std::uint64_t> position;
          auto visited = korvel::diagnostic::visit_binding_elements(
              binding, base, d,
              [&](std::uint64_t, std::uint64_t p, std::uint32_t) -> std::expected<void, korvel::diagnostic::DiagnosticError> {
                if (!position) position = p + 1;  // the high byte of the first copy
                return {};
              });
          EXPECT_TRUE(visited && position);
          return position.value_or(0);
        }
      }
      base += binding.byte_len().value_or(0);
    }
    ADD_FAILURE() << "no weight binding right.0";
    return 0;
  }

  // Loads the package onto a fresh simulated card and runs mlp-smoke's reference run.
  static std::expected<korvel::run::ReferenceRunResult, ErrorChain> run(std::optional<std::uint64_t> changed_byte,
                                                                      std::string& printed) {
    const auto& app = compiled_->package.application;
    auto device = load(*compiled_);
    if (!device) return std::unexpected(ErrorChain::from(device.error()));
    ChangedWeights session(*device, &app, changed_byte);
    ::testing::internal::CaptureStdout();
    auto r = korvel::run::run_reference(session, app, compiled_->graph, compiled_->package, 60,
                                        korvel::diagnostic::Elementwise{0.02f, 0.0f}, false, 1, std::nullopt,
                                        std::nullopt);
    printed = ::testing::internal::GetCapturedStdout();
    return r;
  }
};

TEST_F(MlpSmokeOnTheSimulatedCard, TheDeviceOutputMatchesTheReferenceUntilAWeightChanges) {
  ASSERT_NE(compiled_, nullptr);
  std::string printed;
  auto passed = run(std::nullopt, printed);
  ASSERT_TRUE(passed) << passed.error().report();
  EXPECT_EQ(printed, "referencePrecision=device\nreferenceInference=1 numericalTest=PASS\n");
  EXPECT_LE(passed->largest_error, 0.02f);

  // The same run with one weight changed on its way to the device.
  auto failed = run(first_weight_byte(), printed);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("numerical comparison failed for ")) << failed.error().message();
  EXPECT_EQ(printed, "referencePrecision=device\n");
}

// 16 query parts per batch.
class AttentionSmokeOnTheSimulatedCard : public CompiledOnce<korvel::options::Workload::AttentionSmoke> {};

// The check reads "output.0" with the query's slice index: one slice of
// single-precision 80-wide rows per query part and batch, in the query's order.
TEST_F(AttentionSmokeOnTheSimulatedCard, OutputHasOneSlicePerQueryPart) {
  namespace smoke = korvel::run::attention_smoke;
  ASSERT_NE(compiled_, nullptr);
  const auto& app = compiled_->package.application;
  const auto query = std::ranges::find(app.inputs, "query", &ipu_package::Binding::name);
  const auto output = std::ranges::find(app.outputs, "output.0", &ipu_package::Binding::name);
  ASSERT_NE(query, app.inputs.end());
  ASSERT_NE(output, app.outputs.end());
  constexpr std::uint32_t kParts = 16;
  ASSERT_EQ(query->slices.size(), smoke::kBatch * kParts);
  EXPECT_EQ(output->element_type, "f32");
  ASSERT_EQ(output->slices.size(), query->slices.size());
  for (std::uint32_t i = 0; i < output->slices.size(); ++i) {
    const std::uint64_t rows = smoke::query_part(kParts, i / smoke::kBatch).rows;
    EXPECT_EQ(query->slices[i].size, rows * smoke::kRowStride * 2) << i;
    EXPECT_EQ(output->slices[i].size, rows * smoke::kRowStride * 4) << i;
    EXPECT_EQ(output->slices[i].physical_tile, query->slices[i].physical_tile) << i;
  }
}

TEST_F(AttentionSmokeOnTheSimulatedCard, RunPassesItsCheck) {
  ASSERT_NE(compiled_, nullptr);
  const auto& app = compiled_->package.application;
  auto device = load(*compiled_);
  ASSERT_TRUE(device) << device.error().message();
  ::testing::internal::CaptureStdout();
  auto passed = korvel::run::run_attention_smoke(*device, app, 1'850'000'000, 60, std::nullopt);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(passed) << passed.error().report();
  EXPECT_TRUE(printed.starts_with("attentionNumericalChecks=4896 maxError=")) << printed;
  EXPECT_TRUE(printed.ends_with(" numericalTest=PASS\n")) << printed;
}

// y = x · w with F32 operands and result, 64 x 64 times 64 x 64 on 64
// tiles, planned as a parallel reduction: 4 inner parts of 4 x 4 blocks
// whose F32 partials are summed into an F32 result in one stage (the staged
// forms' F32 buffers are the lowering tests' concern).
struct F32ParallelReduction {
  zaz_ozazoda::graph::ComputeGraph graph;
  zaz_ozazoda::compile::config::PackageConfig config;

  F32ParallelReduction() {
    namespace config_ns = zaz_ozazoda::compile::config;
    using zaz_ozazoda::tensor::Precision;
    const auto x = *graph.host_input("x", {64, 64});
    const auto w = *graph.parameter("w", {64, 64});
    const auto y = *graph.gemm(x, w);
    EXPECT_TRUE(graph.set_outputs({y}));
    config.toolchain = ipu_elf::Toolchain::from_sdk(KORVEL_STAND_IN_SDK_DIR);
    config.runtime_source = KORVEL_DEFAULT_RUNTIME_SOURCE;
    config.kernel_directory = KORVEL_STAND_IN_DEVICE_DIR;
    config.pipeline = config_ns::PipelineConfig::make(64);
    config.pipeline.optimization_steps = 0;
    config.pipeline.automatic_inputs = {{x, Precision::f32()}, {w, Precision::f32()}};
    const auto gemm = graph.operations().back().id;
    config.pipeline.gemm_precisions[gemm] = Precision::f32();
    config.pipeline.gemm_plan_constraints.push_back(config_ns::GemmPlanConstraint{
        .source_operation = gemm.value,
        .row_partitions = 4,
        .column_partitions = 4,
        .inner_partitions = 4,
        .output_column_block = 16,
        .reduction_staging = zaz_ozazoda::mid::ReductionStaging::complete()});
  }
};

TEST(F32ParallelReductionOnTheSimulatedCard, PartialsAreSummedInF32AndMatchTheReference) {
  F32ParallelReduction product;
  support::log::Capture capture;
  auto built = zaz_ozazoda::compile::build_package(product.graph, product.config);
  ASSERT_TRUE(built) << built.error().message();
  // The plan is the constrained F32 parallel reduction: an F32 product
  // whose partials are summed, and an F32 result.
  EXPECT_FALSE(capture.find("materialized packed parallel reduction").empty());
  ASSERT_EQ(built->multiply_precisions.size(), 1u);
  EXPECT_EQ(built->multiply_precisions.begin()->second, zaz_ozazoda::tensor::Precision::f32());
  ASSERT_EQ(built->outputs.size(), 1u);
  EXPECT_EQ(built->outputs[0].precision, zaz_ozazoda::tensor::Precision::f32());

  korvel::options::Arguments a;
  a.sdk = KORVEL_STAND_IN_SDK_DIR;
  const Compiled compiled{std::move(product.graph), std::move(*built),
                          korvel::run::derive(a, KORVEL_DEFAULT_RUNTIME_SOURCE).bootloader};
  auto device = load(compiled);
  ASSERT_TRUE(device) << device.error().message();
  ::testing::internal::CaptureStdout();
  auto passed = korvel::run::run_reference(*device, compiled.package.application, compiled.graph, compiled.package,
                                           60, korvel::diagnostic::Elementwise{1e-4f, 1e-5f}, false, 1,
                                           std::nullopt, std::nullopt);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(passed) << passed.error().report();
  EXPECT_EQ(printed, "referencePrecision=device\nreferenceInference=1 numericalTest=PASS\n");
}

}  // namespace
