// Compiled packages run on the simulated D600: the numbers that come back are
// the device's own, compared with a single-precision host product, and a
// package changed by one word no longer passes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "korvel/diagnostic/compare.h"
#include "korvel/diagnostic/inputs.h"
#include "korvel/run/open_and_load.h"
#include "korvel/run/pipeline.h"
#include "korvel/run/program.h"
#include "korvel/run/single_run.h"
#include "stand-ins/device/open.h"
#include "stand-ins/device/simulated_d600.h"
#include "support/log.h"
#include "zaz-ozazoda/compile/build_package.h"

namespace {

using korvel::diagnostic::DiagnosticTensor;
using zaz_ozazoda::package::CompiledPackage;

// The stand-in SDK's bootloader, read whole.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Compiled {
  zaz_ozazoda::graph::ComputeGraph graph;
  CompiledPackage package;
  korvel::diagnostic::PreparedInputs inputs;
  std::filesystem::path bootloader;
};

// One workload compiled for `tiles` tiles with the stand-in SDK.
Compiled compile(korvel::options::Arguments a) {
  a.sdk = KORVEL_STAND_IN_SDK_DIR;
  a.no_profile = true;
  a.optimization_steps = 0;  // the baseline plan: the numbers, not the search, are under test
  const auto d = korvel::run::derive(a, KORVEL_DEFAULT_RUNTIME_SOURCE);
  auto setup = korvel::run::configure_pipeline(a, d);
  EXPECT_TRUE(setup) << setup.error().message();
  // Without parallel reductions every output element is one kernel's sum,
  // rounded to F16 once.
  std::erase_if(setup->pipeline.operator_candidates, [](const auto& candidate) {
    return candidate.template is<zaz_ozazoda::planner::catalogue::ParallelGemm>();
  });
  // The left matrix arrives whole and row-major on one tile, so exchanges
  // (and kernels that reorder it) carry it to the product's tiles.
  const auto left = setup->graph.inputs().at(0).value;
  setup->pipeline = std::move(setup->pipeline)
                        .with_input(left, zaz_ozazoda::tensor::TensorFormat{zaz_ozazoda::tensor::Precision::f16(),
                                                                            zaz_ozazoda::tensor::Layout{}});
  auto config = korvel::run::configure_package(a, d, setup->pipeline);
  EXPECT_TRUE(config) << config.error().message();
  auto built = zaz_ozazoda::compile::build_package(setup->graph, *config);
  EXPECT_TRUE(built) << built.error().message();
  Compiled c{std::move(setup->graph), std::move(*built), {}, d.bootloader};
  auto prepared =
      korvel::diagnostic::prepare_inputs(c.graph, c.package.application, c.package.inputs, /*reference_fp32=*/false);
  EXPECT_TRUE(prepared) << prepared.error().message();
  c.inputs = std::move(*prepared);
  return c;
}

// Loads `application` onto a fresh simulated card, runs it once and gives
// the output image, or the run's error text.
std::expected<std::vector<std::uint8_t>, std::string> run_on_simulated_card(
    const ipu_package::Application& application, const Compiled& c) {
  std::shared_ptr<stand_ins::device::SimulatedD600> sim;
  const runtime::DeviceOpener opener = [&sim](std::string_view path) {
    sim = stand_ins::device::SimulatedD600::create();
    return stand_ins::device::open_simulated(path, sim);
  };
  const std::uint8_t configuration[] = {'D', 'U', 'D', 'I', 'Z', 'U', '1', 0, 0, 0, 0, 0};
  auto device = korvel::run::open_and_load_once("/dev/ipu-none", configuration, application,
                                                read_file(c.bootloader), application.host_exchange.startup_mark,
                                                opener);
  if (!device) return std::unexpected(device.error().message());
  ::testing::internal::CaptureStderr();
  auto out = korvel::run::run_initialized_program(*device, application, c.inputs.weights, c.inputs.inputs, 60);
  const std::string report = ::testing::internal::GetCapturedStderr();
  if (!out) return std::unexpected(out.error().message() + " " + report);
  return std::vector<std::uint8_t>(out->begin(), out->end());
}

// One unit in the last place of the FP16 value nearest `v`.
float f16_ulp(float v) {
  const float a = std::fabs(v);
  if (a < 6.103515625e-05f) return 5.9604644775390625e-08f;  // subnormal spacing
  int e = 0;
  std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
  return std::ldexp(1.0f, e - 11);
}

// Compares every stored element of "output.0" with `expected`; gives the
// number of elements off by more than one FP16 unit in the last place.
std::size_t outside_one_ulp(const Compiled& c, std::span<const std::uint8_t> output, std::span<const float> expected) {
  const auto& outputs = c.package.outputs;
  const auto description =
      std::ranges::find_if(outputs, [](const DiagnosticTensor& d) { return d.name && *d.name == "output.0"; });
  EXPECT_NE(description, outputs.end());
  const auto binding = std::ranges::find_if(c.package.application.outputs,
                                            [](const ipu_package::Binding& b) { return b.name == "output.0"; });
  EXPECT_NE(binding, c.package.application.outputs.end());
  std::uint64_t base = 0;
  for (auto it = c.package.application.outputs.begin(); it != binding; ++it) base += it->byte_len().value_or(0);
  std::size_t wrong = 0, seen = 0;
  auto visited = korvel::diagnostic::visit_binding_elements(
      *binding, base, *description,
      [&](std::uint64_t index, std::uint64_t at, std::uint32_t width)
          -> std::expected<void, korvel::diagnostic::DiagnosticError> {
        ++seen;
        if (at + width > output.size() || index >= expected.size()) {
          ++wrong;
          return {};
        }
        auto value = korvel::diagnostic::decode_value(output.subspan(at, width), description->precision);
        if (!value) return std::unexpected(value.error());
        const float r = expected[index];
        if (!std::isfinite(*value) || std::fabs(*value - r) > f16_ulp(r)) ++wrong;
        return {};
      });
  EXPECT_TRUE(visited) << visited.error().message();
  EXPECT_GT(seen, 0u);
  return wrong;
}

// The single-precision product of the host's inputs (one left matrix, one
// right matrix), row-major [rows, columns].
std::vector<float> host_product(const Compiled& c) {
  const auto& inputs = c.graph.inputs();
  const auto& left = c.inputs.values.at(inputs.at(0).value);
  const auto& right = c.inputs.values.at(inputs.at(1).value);
  const std::size_t n = left.shape.dims.size();
  const std::uint32_t rows = left.shape.dims.at(n - 2), inner = left.shape.dims.at(n - 1),
                      columns = right.shape.dims.at(right.shape.dims.size() - 1);
  std::vector<float> out(std::size_t{rows} * columns);
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t j = 0; j < columns; ++j) {
      float sum = 0;
      for (std::uint32_t k = 0; k < inner; ++k) sum += left.values[r * inner + k] * right.values[k * columns + j];
      out[r * columns + j] = sum;
    }
  }
  return out;
}

// A supervisor word of a tile image's code, by segment and byte offset.
struct CodeWord {
  std::size_t segment = 0;
  std::size_t offset = 0;
};

std::uint32_t word_at(const ipu_package::TileImage& image, CodeWord at) {
  const auto& data = image.segments[at.segment].data;
  std::uint32_t w = 0;
  std::memcpy(&w, data.data() + at.offset, 4);
  return w;
}

// Moves the value a one-word setzi loads by `delta` bytes.
void move_setzi(ipu_package::TileImage& image, CodeWord at, std::int32_t delta) {
  const std::uint32_t w = word_at(image, at);
  const std::uint32_t moved = (w & 0xFFF00000u) | ((w + static_cast<std::uint32_t>(delta)) & 0xFFFFFu);
  std::memcpy(image.segments[at.segment].data.data() + at.offset, &moved, 4);
}

std::optional<std::uint32_t> setzi_value(std::uint32_t w, std::uint32_t reg) {
  if ((w & 0xFFF00000u) != 0x19000000u + (reg << 20)) return std::nullopt;
  return w & 0xFFFFFu;
}

// The word at tile address `address` of the image's segments, if one holds it.
std::optional<CodeWord> word_at_address(const ipu_package::TileImage& image, std::uint32_t address) {
  for (std::size_t s = 0; s < image.segments.size(); ++s) {
    const auto& seg = image.segments[s];
    if (address >= seg.address && std::uint64_t{address} + 4 <= std::uint64_t{seg.address} + seg.data.size())
      return CodeWord{s, address - seg.address};
  }
  return std::nullopt;
}

// Where a tile's code loads the first GEMM call's left operand (register 3
// of the setzi run r2, r3, r4 before a kernel call), and the first receive
// pointer of an exchange row the tile calls (a PIC control word naming a
// word address), or the one that points at that operand.
struct GemmCallSite {
  CodeWord left_operand;
  std::uint32_t left_address = 0;
  std::optional<CodeWord> receive;
};

std::optional<GemmCallSite> gemm_call_site(const ipu_package::TileImage& image) {
  std::optional<GemmCallSite> site;
  std::vector<std::uint32_t> rows;
  for (std::size_t s = 0; s < image.segments.size(); ++s) {
    const auto& seg = image.segments[s];
    if ((seg.flags & 4) == 0) continue;
    for (std::size_t at = 12; at + 4 <= seg.data.size(); at += 4) {
      const auto w = [&](std::size_t back) { return word_at(image, {s, at - 4 * back}); };
      if ((w(0) & 0xFFE00000u) != 0x18A00000u) continue;
      // An exchange row is called right after the step's boundary word.
      if (w(1) == 0x41800003u || w(1) == 0x41800001u) rows.push_back((w(0) & 0x7FFFFu) << 2);
      if (!site && setzi_value(w(3), 2) && setzi_value(w(1), 4)) {
        if (auto left = setzi_value(w(2), 3)) site = GemmCallSite{{s, at - 8}, *left, std::nullopt};
      }
    }
  }
  if (!site) return std::nullopt;
  for (std::uint32_t row : rows) {
    for (std::uint32_t a = row;; a += 4) {
      const auto at = word_at_address(image, a);
      if (!at) break;
      const std::uint32_t w = word_at(image, *at);
      if (w == 0x43A00000u) break;
      if (w >= 0xF0000000u) {  // a two-word send
        a += 4;
        continue;
      }
      const bool pointer = (w & 0xFC000000u) == 0x60000000u && (w & 0x40000u) == 0 && (w & 0x3FFFFu) != 0;
      if (pointer && (!site->receive || (w & 0x3FFFFu) * 4 == site->left_address)) site->receive = at;
    }
  }
  return site;
}

// Adds `delta` to a word of the image.
void add_to_word(ipu_package::TileImage& image, CodeWord at, std::uint32_t delta) {
  const std::uint32_t w = word_at(image, at) + delta;
  std::memcpy(image.segments[at.segment].data.data() + at.offset, &w, 4);
}

class CompiledGemm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    korvel::options::Arguments a;
    a.workload = korvel::options::Workload::GemmBenchmark;
    a.tiles = 64;
    a.benchmark_rows = 128;
    a.benchmark_inner = 64;
    a.benchmark_columns = 128;
    compiled_ = new Compiled(compile(a));
  }
  static void TearDownTestSuite() {
    delete compiled_;
    compiled_ = nullptr;
  }
  static Compiled* compiled_;
};

Compiled* CompiledGemm::compiled_ = nullptr;

TEST_F(CompiledGemm, OutputsAreWithinOneF16UnitOfTheHostProduct) {
  const Compiled& c = *compiled_;
  auto out = run_on_simulated_card(c.package.application, c);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(outside_one_ulp(c, *out, host_product(c)), 0u);
}

// The same package with one receive address or one operand address moved by
// 4 bytes: the run still completes, and the comparison fails.
TEST_F(CompiledGemm, AnAddressMovedByFourFailsTheComparison) {
  const Compiled& c = *compiled_;
  const auto expected = host_product(c);
  std::optional<std::size_t> tile;
  std::optional<GemmCallSite> site;
  for (std::size_t t = 0; t < c.package.application.tiles.size() && !tile; ++t) {
    site = gemm_call_site(c.package.application.tiles[t]);
    if (site && site->receive) tile = t;
  }
  ASSERT_TRUE(tile) << "no tile calls a GEMM and receives through a row pointer";
  for (const bool operand : {true, false}) {
    ipu_package::Application changed = c.package.application;
    // The pointer field counts words: one more moves the receive address by 4.
    if (operand) move_setzi(changed.tiles[*tile], site->left_operand, 4);
    else add_to_word(changed.tiles[*tile], *site->receive, 1);
    auto out = run_on_simulated_card(changed, c);
    ASSERT_TRUE(out) << out.error();
    EXPECT_GT(outside_one_ulp(c, *out, expected), 0u) << (operand ? "operand" : "receive address");
  }
}

}  // namespace

namespace {

// A workload through the run driver: compiled (baseline plan unless `a`
// asks for steps), written, loaded onto the simulated card and run; gives the
// run's result and the records it printed.
std::pair<std::expected<void, support::ErrorChain>, std::string> road(korvel::options::Arguments a,
                                                                      std::string_view name) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("korvel-compiled-run-{}-{}", ::getpid(), name);
  std::filesystem::create_directories(dir);
  a.package = dir / "workload.ipuexe";
  a.configuration = dir / "config.bin";
  a.sdk = KORVEL_STAND_IN_SDK_DIR;
  a.device = (dir / "no-ipu").string();
  a.device_lock = dir / "ipu.lock";
  std::ofstream(a.configuration, std::ios::binary).write("DUDIZU1\0\0\0\0\0", 12);
  ::testing::internal::CaptureStdout();
  auto r = korvel::run::run_road(a, korvel::run::derive(a, KORVEL_DEFAULT_RUNTIME_SOURCE));
  std::string out = ::testing::internal::GetCapturedStdout();
  std::filesystem::remove_all(dir);
  return {std::move(r), std::move(out)};
}

std::pair<std::expected<void, support::ErrorChain>, std::string> mlp_smoke_road(bool diagnostic_run) {
  korvel::options::Arguments a;
  a.workload = korvel::options::Workload::MlpSmoke;
  a.tiles = 64;
  a.optimization_steps = 0;
  a.diagnostic_run = diagnostic_run;
  return road(std::move(a), diagnostic_run ? "diagnostic" : "checked");
}

// The unsigned number after " key=" in a record line.
std::optional<std::uint64_t> record_field(const std::string& out, std::string_view key) {
  const auto at = out.find(fmt::format(" {}=", key));
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(out.substr(at + key.size() + 2));
}

// The run's own check compares the output with the host reference.
TEST(CompiledRun, MlpSmokePassesItsReferenceCheckOnTheSimulatedCard) {
  const auto [r, out] = mlp_smoke_road(false);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_NE(out.find("mlpNumericalChecks=4096 maximumAbsoluteError="), std::string::npos) << out;
  EXPECT_NE(out.find(" numericalTest=PASS\npackage="), std::string::npos) << out;
}

// The diagnostic run reads every operation's result from tile memory at its
// checkpoint, so each intermediate value the device holds must be stored as
// its description says and match the reference at the default tolerance.
// The default sample spread reaches every column of a 16-column group only
// past the first few hundred elements, where a product stored in another
// element order than its description differs.
TEST(CompiledRun, MlpSmokesDiagnosticRunMatchesTheReferenceAtEveryCheckpoint) {
  const auto [r, out] = mlp_smoke_road(true);
  ASSERT_TRUE(r) << r.error().report();
  // GEMM, GeLU, GEMM, GeLU: one record per operation, each of one [64, 64] result.
  for (int k = 0; k < 4; ++k)
    EXPECT_NE(out.find(fmt::format("checkpoint={0} operation={0} tensors=1 samples=256 maximumAbsoluteError=", k)),
              std::string::npos)
        << out;
  EXPECT_NE(out.find("diagnosticCheckpoints=4 sampleLimit=256 numericalTest=PASS\npackage="), std::string::npos) << out;
}

// The compiler's cost of the placed program is what the device then takes,
// to within 5 %: an exchange phase costs its horizon and the few cycles
// around it, not a synchronisation the card does not spend.
TEST(CompiledRun, TheCostOfThePlacedProgramIsTheDevicesCycles) {
  korvel::options::Arguments a;
  a.workload = korvel::options::Workload::GemmBenchmark;
  a.tiles = 64;
  a.optimization_steps = 0;
  a.benchmark_rows = 1024;
  const support::log::Capture capture;
  const auto [r, out] = road(std::move(a), "estimate");
  ASSERT_TRUE(r) << r.error().report();
  const auto costed = capture.find("costed final placed program");
  ASSERT_EQ(costed.size(), 1u);
  const auto field = costed[0].field("final_cycles");
  ASSERT_TRUE(field.has_value());
  const double estimate = std::stod(std::string(*field));
  const auto cycles = record_field(out, "cycles");
  ASSERT_TRUE(cycles.has_value()) << out;
  EXPECT_NEAR(estimate, static_cast<double>(*cycles), 0.05 * static_cast<double>(*cycles)) << out;
  EXPECT_NE(out.find(" hardwareTest=PASS"), std::string::npos) << out;
}

}  // namespace
