// Stress packages built with the stand-in SDK and run on the simulated card.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "ipu-elf/toolchain.h"
#include "ipu-target/ipu21/topology.h"
#include "korvel/exchange_stress/random_cases.h"
#include "korvel/exchange_stress/road.h"
#include "korvel/run/program.h"
#include "stand-ins/device/open.h"
#include "stand-ins/device/tests/tile_program.h"

namespace korvel::exchange_stress {
namespace {

using stand_ins::device::SimulatedD600;

// Written to config.bin for run_road and passed directly to run_stress_package, so both ways of
// running load the same bytes.
const std::vector<std::uint8_t> kConfiguration{'D', 'U', 'D', 'I', 'Z', 'U', '1', 0, 0, 0, 0, 0};

// Gives each test its own directory, the arguments for a small random run and an opener for the
// simulated card. Tests change args_ before they derive or build anything from it.
class StressRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep test processes that run at the same time out
    // of each other's directory, which TearDown deletes.
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("korvel-stress-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    args_.workload = options::Workload::ExchangeStress;
    args_.exchange_pattern = options::ExchangeStressPattern::Random;
    args_.tiles = 4;
    args_.exchange_cases = 3;
    args_.exchange_max_words = 16;
    args_.exchange_max_transfers = 3;
    args_.exchange_compute_delay = 8;
    args_.timeout_seconds = 2;
    args_.package = dir_ / "stress.ipuexe";
    args_.configuration = dir_ / "config.bin";
    args_.sdk = KORVEL_STAND_IN_SDK_DIR;
    args_.device = (dir_ / "no-ipu").string();
    std::ofstream(args_.configuration, std::ios::binary)
        .write(reinterpret_cast<const char*>(kConfiguration.data()), static_cast<std::streamsize>(kConfiguration.size()));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Each call of the returned opener replaces sim_ with a fresh card, which the test can examine
  // after the run. A null sim_ therefore means that no device was opened since the last reset. The
  // lambda captures this, so it must not outlive the fixture.
  runtime::DeviceOpener opener() {
    return [this](std::string_view path) {
      sim_ = SimulatedD600::create();
      return stand_ins::device::open_simulated(path, sim_);
    };
  }

  std::filesystem::path dir_;
  options::Arguments args_;
  std::shared_ptr<SimulatedD600> sim_;
};

TEST_F(StressRun, TheSameSeedGivesTheSamePackageFileAndRecord) {
  const auto d = run::derive(args_, KORVEL_DEFAULT_RUNTIME_SOURCE);
  std::vector<std::uint8_t> encoded[2];
  std::string records[2];
  for (int i = 0; i < 2; ++i) {
    ::testing::internal::CaptureStderr();
    // The build writes its record to stderr, hence the capture around it. The capture has to end
    // before the assertion, or a failed build would leave stderr redirected.
    auto package = build_stress_package(args_, d);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(package.has_value()) << package.error().report();
    encoded[i] = package->application.encode().value();
    // Keeps the text from the record onwards and drops whatever was written before it. If the
    // record is missing, find returns npos and substr throws, so the test cannot pass by comparing
    // two empty strings.
    records[i] = err.substr(err.find("exchangeStress "));
  }
  EXPECT_EQ(encoded[0], encoded[1]);
  EXPECT_EQ(records[0], records[1]);
  EXPECT_TRUE(records[0].starts_with(
      "exchangeStress seed=0x4950553231000001 pattern=random cases=3 transfers="))
      << records[0];
  // Matching the end with its newline also shows that nothing follows the record on stderr.
  EXPECT_TRUE(records[0].ends_with(" activeTiles=4 maxWords=16 maxTransfers=3 maxComputeDelay=8\n")) << records[0];
}

// The whole road: built, written, loaded, run and checked on the tiles; the
// package on disk can then be inspected without a device.
TEST_F(StressRun, TheRoadPassesOnTheSimulatedCardAndTheWrittenPackageCanBeInspected) {
  args_.exchange_diagnostics = true;
  // Selects the case whose rows are printed, which is what the exchangeCase=1 check on stderr
  // looks for.
  args_.exchange_diagnostic_case = 1;
  const auto d = run::derive(args_, KORVEL_DEFAULT_RUNTIME_SOURCE);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto r = run::run_road(args_, d, opener());
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value()) << r.error().report() << err;
  EXPECT_EQ(out, fmt::format("package={} seed=0x4950553231000001 exchangeCases=3 hardwareTest=PASS\n",
                             args_.package.string()));
  EXPECT_NE(err.find("exchangeCase=1 row=0x"), std::string::npos);
  EXPECT_EQ(err.find("exchange watchdog"), std::string::npos);
  ASSERT_TRUE(sim_);
  EXPECT_TRUE(sim_->loader().protocol_errors().empty());

  // Inspection reads the package and never opens a device.
  options::Arguments inspect = args_;
  inspect.workload = options::Workload::Diagnostic;
  // The copied arguments still name the package that the first run wrote, so the inspection reads
  // that file and depends on the run above having succeeded.
  inspect.reuse_package = true;
  inspect.inspect_exchanges = true;
  // The topology turns logical tile 0 into its physical number, and the summary is searched for
  // that same number.
  inspect.inspect_exchange_tile = ipu_target::Topology::d600()[0];
  // Drops the card of the first run. Without this, sim_ would still be set and the check below
  // could not tell whether the inspection had opened a device.
  sim_.reset();
  ::testing::internal::CaptureStdout();
  auto inspected = run::run_road(inspect, run::derive(inspect, KORVEL_DEFAULT_RUNTIME_SOURCE), opener());
  const std::string summary = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(inspected.has_value()) << inspected.error().report();
  EXPECT_FALSE(sim_);
  EXPECT_TRUE(summary.starts_with("exchangeRows=")) << summary;
  EXPECT_NE(summary.find(fmt::format("\ntile={} row=0x", inspect.inspect_exchange_tile.value())), std::string::npos);
  EXPECT_EQ(summary.find("hardwareTest"), std::string::npos);
}

// One wrong word in one receiver's expected copy: that tile's check stops it,
// and the run fails with the failure context outermost.
TEST_F(StressRun, AWrongExpectedWordFailsTheRun) {
  const auto d = run::derive(args_, KORVEL_DEFAULT_RUNTIME_SOURCE);
  ::testing::internal::CaptureStderr();
  auto package = build_stress_package(args_, d);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(package.has_value()) << package.error().report();

  // Any checked receiver would do; the first destination of the first transfer is certain to be
  // one as long as at() does not throw.
  const Transfer& checked = package->transfers.at(0);
  const std::uint16_t receiver = checked.destinations.at(0);
  std::optional<std::uint32_t> expected_address;
  // Builds the tile programs a second time to find where the expected copy lies. The addresses
  // match the package only while the seed and the limits here equal those that SetUp puts into
  // args_, so change both together.
  const auto programs = build_programs(BuildOptions{.seed = args_.exchange_seed,
                                                    .active_tiles = 4,
                                                    .cases = 3,
                                                    .max_words = 16,
                                                    .max_transfers = 3,
                                                    .max_compute_delay = 8});
  ASSERT_TRUE(programs.has_value());
  for (const auto& step : programs->programs.at(receiver).steps) {
    const auto* call = step.get_if<zaz_ozazoda::tile::TileStep::Compute>();
    // Stops at the receiver's first equality check. Its input 1 is the expected copy, and its
    // address is the one to damage.
    if (call && call->symbol == kAssertEqualSymbol) {
      expected_address = call->inputs.at(1).absolute_address();
      break;
    }
  }
  ASSERT_TRUE(expected_address.has_value());
  const std::uint32_t physical = ipu_target::Topology::d600()[receiver];
  bool changed = false;
  for (auto& image : package->application.tiles) {
    if (image.physical_tile != physical) continue;
    for (auto& segment : image.segments) {
      // The whole four-byte word has to lie inside the segment. With a segment at 0x50000 and an
      // expected address of 0x50010, the byte changed is number 16 of the segment data.
      if (*expected_address >= segment.address && *expected_address + 4 <= segment.address + segment.data.size()) {
        // XOR changes the byte whatever its value, while storing a constant could happen to write
        // the value already there.
        segment.data[*expected_address - segment.address] ^= 0x01;
        changed = true;
      }
    }
  }
  // Guards the test itself: if no segment held the address, the package would be unchanged and the
  // run would have no reason to fail.
  ASSERT_TRUE(changed);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Takes the package from memory and so runs the edited image; going through run_road would build
  // a new one.
  auto r = run_stress_package(*package, args_, kConfiguration, stand_ins::device::testing::bootloader_file(), opener());
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(out, "");
  const auto& messages = r.error().messages();
  // The outermost message comes first, so at least two messages mean that the failure context
  // wraps an underlying error and does not replace it.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_TRUE(messages[0].starts_with("random exchange failure; stoppedRows=")) << messages[0];
  EXPECT_NE(messages[0].find("; transfers="), std::string::npos);
  EXPECT_NE(messages[0].find("; rowDiagnostics="), std::string::npos);
  // The watchdog saw the stopped receiver before the run gave up.
  EXPECT_NE(err.find("exchange watchdog: "), std::string::npos) << err;
  // Ties the report to the tile whose data was changed, by its logical and its physical number, so
  // a failure on some other tile does not satisfy the test.
  EXPECT_NE(err.find(fmt::format("logical={} physical={} context=Ok(2)", receiver, physical)), std::string::npos) << err;
}

}  // namespace
}  // namespace korvel::exchange_stress
