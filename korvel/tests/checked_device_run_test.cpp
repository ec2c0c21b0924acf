// The checked runs on the simulated D600 with a compiled mlp-smoke package:
// the values compared with the host reference are the ones the device
// computed, so a weight changed on its way to the device fails the run while
// the host reference stays as it was.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "korvel/diagnostic/compare.h"
#include "korvel/run/device_inferences.h"
#include "korvel/run/open_and_load.h"
#include "korvel/run/pipeline.h"
#include "korvel/run/reference_run.h"
#include "stand-ins/device/open.h"
#include "zaz-ozazoda/compile/build.h"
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
  std::expected<Bytes, ErrorChain> finish_run() override { return session_.finish_run(); }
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

// mlp-smoke on 64 tiles, compiled once for the cases below.
class MlpSmokeOnTheSimulatedCard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    korvel::options::Arguments a;
    a.workload = korvel::options::Workload::MlpSmoke;
    a.tiles = 64;
    a.sdk = KORVEL_STAND_IN_SDK_DIR;
    const auto d = korvel::run::derive(a, KORVEL_DEFAULT_RUNTIME_SOURCE);
    auto setup = korvel::run::configure_pipeline(a, d);
    ASSERT_TRUE(setup) << setup.error().message();
    auto config = korvel::run::configure_package(a, d, setup->pipeline);
    ASSERT_TRUE(config) << config.error().message();
    auto built = zaz_ozazoda::compile::build_package(setup->graph, *config);
    ASSERT_TRUE(built) << built.error().message();
    compiled_ = new Compiled{std::move(setup->graph), std::move(*built), d.bootloader};
  }
  static void TearDownTestSuite() {
    delete compiled_;
    compiled_ = nullptr;
  }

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
    std::ifstream in(compiled_->bootloader, std::ios::binary);
    const Bytes bootloader{std::istreambuf_iterator<char>(in), {}};
    const std::uint8_t configuration[] = {'D', 'U', 'D', 'I', 'Z', 'U', '1', 0, 0, 0, 0, 0};
    const auto& app = compiled_->package.application;
    auto device = korvel::run::open_and_load_once("/dev/ipu-none", configuration, app, bootloader,
                                                  app.host_exchange.startup_mark, [](std::string_view path) {
                                                    return stand_ins::device::open_simulated(
                                                        path, stand_ins::device::SimulatedD600::create());
                                                  });
    if (!device) return std::unexpected(ErrorChain::from(device.error()));
    ChangedWeights session(*device, &app, changed_byte);
    ::testing::internal::CaptureStdout();
    auto r = korvel::run::run_reference(session, app, compiled_->graph, compiled_->package, 60,
                                        korvel::diagnostic::Elementwise{0.02f, 0.0f}, false, 1, std::nullopt,
                                        std::nullopt);
    printed = ::testing::internal::GetCapturedStdout();
    return r;
  }

  static inline Compiled* compiled_ = nullptr;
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

}  // namespace
