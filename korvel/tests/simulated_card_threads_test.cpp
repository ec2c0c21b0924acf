// The simulated card runs the tiles of a compiled package side by side
// between synchronisations. Whatever the number of threads, a run must come
// to the same thing: the same output bytes and profile samples, the same
// cycle counter on every tile, and, when the package is broken, the same
// failure report. The runs pass host exchange phases, whose tiles run side
// by side too.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ipu-driver/requests.h"
#include "korvel/run/open_and_load.h"
#include "korvel/run/pipeline.h"
#include "korvel/run/reference_run.h"
#include "stand-ins/device/open.h"
#include "stand-ins/device/simulated_d600.h"
#include "support/parallel.h"
#include "korvel/tests/simulated_card_package.h"

namespace {

using Compiled = korvel::tests::CompiledWorkload;

// mlp-smoke on 64 tiles with the baseline plan and profiling.
Compiled compile_profiled_mlp() { return korvel::tests::compile_on_64_tiles(korvel::options::Workload::MlpSmoke, true); }

// Everything of a run that the host or a reader of the card can see.
struct Observed {
  bool passed = false;
  std::vector<std::uint8_t> output;
  std::vector<ipu_package::profile::TileProfile> samples;
  std::string failure;
  std::vector<std::uint64_t> cycles;  // by physical tile
  std::map<std::uint32_t, stand_ins::device::UnwrittenReads> unwritten;
  std::vector<std::string> protocol_errors;
  std::uint64_t host_acknowledgements = 0;
};

Observed run_on_threads(const Compiled& compiled, const ipu_package::Application& application, std::size_t threads) {
  Observed o;
  auto run = [&] {
    std::shared_ptr<stand_ins::device::SimulatedD600> sim;
    auto device = korvel::tests::load_on_simulated_card(compiled, application, sim);
    ASSERT_TRUE(device) << device.error().message();
    ::testing::internal::CaptureStdout();
    auto r = korvel::run::run_reference(*device, application, compiled.graph, compiled.package, 60,
                                        korvel::diagnostic::Elementwise{0.02f, 0.0f}, false, 1, std::nullopt,
                                        std::nullopt);
    ::testing::internal::GetCapturedStdout();
    if (r) {
      o.passed = true;
      o.output.assign(r->output.begin(), r->output.end());
      auto report = application.profile_report(r->output, 1'850'000'000);
      ASSERT_TRUE(report) << report.error().message();
      o.samples = report->tiles;
    } else {
      o.failure = r.error().message();
    }
    for (std::uint32_t t = 0; t < ipu_driver::kDebugTiles; ++t) o.cycles.push_back(sim->tiles().tile_cycles(t));
    o.unwritten = sim->tiles().unwritten_reads();
    o.protocol_errors = sim->loader().protocol_errors();
    o.host_acknowledgements = sim->host_acknowledgements();
  };
  support::parallel::with_concurrency(threads, run);
  return o;
}

void expect_same(const Observed& one, const Observed& many) {
  EXPECT_EQ(one.passed, many.passed);
  EXPECT_TRUE(one.output == many.output) << "the output bytes differ";
  EXPECT_TRUE(one.samples == many.samples) << "the profile samples differ";
  EXPECT_EQ(one.failure, many.failure);
  for (std::size_t t = 0; t < one.cycles.size(); ++t) EXPECT_EQ(one.cycles[t], many.cycles[t]) << "tile " << t;
  EXPECT_TRUE(one.unwritten == many.unwritten) << "the unwritten reads differ";
  EXPECT_EQ(one.protocol_errors, many.protocol_errors);
  EXPECT_EQ(one.host_acknowledgements, many.host_acknowledgements);
}

// The package's debug regions of one kind (exchange rows, host exchange
// programs) by image and start address, the first `count` of them on
// distinct tiles.
std::vector<std::pair<std::size_t, std::uint32_t>> regions(const ipu_package::Application& app,
                                                            std::string_view name, std::size_t count) {
  std::vector<std::pair<std::size_t, std::uint32_t>> rows;
  std::vector<std::uint32_t> tiles;
  for (const auto& region : app.debug_regions) {
    if (region.name != name || std::ranges::find(tiles, region.physical_tile) != tiles.end()) continue;
    for (std::size_t i = 0; i < app.tiles.size() && rows.size() < count; ++i) {
      if (app.tiles[i].physical_tile != region.physical_tile) continue;
      rows.emplace_back(i, region.start);
      tiles.push_back(region.physical_tile);
    }
  }
  return rows;
}

void overwrite_word(ipu_package::Application& app, std::size_t image, std::uint32_t address, std::uint32_t word) {
  for (auto& segment : app.tiles[image].segments) {
    if (address >= segment.address && std::uint64_t{address} + 4 <= segment.address + segment.data.size()) {
      std::memcpy(segment.data.data() + (address - segment.address), &word, 4);
      return;
    }
  }
  FAIL() << "no segment holds the word at " << address;
}

TEST(SimulatedCardThreads, ARunComesOutTheSameOnOneThreadAndOnEight) {
  const Compiled compiled = compile_profiled_mlp();
  const ipu_package::Application& app = compiled.package.application;
  ASSERT_FALSE(app.profile_tiles.empty());
  const Observed one = run_on_threads(compiled, app, 1);
  const Observed many = run_on_threads(compiled, app, 8);
  ASSERT_TRUE(one.passed) << one.failure;
  ASSERT_FALSE(one.samples.empty());
  // The start and two per host exchange phase: the inputs in, the outputs out.
  EXPECT_GE(one.host_acknowledgements, 5u);
  expect_same(one, many);
}

TEST(SimulatedCardThreads, ABrokenPackageFailsTheSameWayOnOneThreadAndOnEight) {
  // Exchange rows, or host exchange programs, on several tiles made
  // undecodable: those tiles stop with an exchange error in one phase, and
  // the report must name the same failure.
  const Compiled compiled = compile_profiled_mlp();
  for (const std::string_view broken : {"exchange row", "host exchange program"}) {
    ipu_package::Application app = compiled.package.application;
    const auto starts = regions(app, broken, 5);
    ASSERT_EQ(starts.size(), 5u) << broken;
    for (const auto& [image, address] : starts) overwrite_word(app, image, address, 0xFFFFFFFFu);
    const Observed one = run_on_threads(compiled, app, 1);
    const Observed many = run_on_threads(compiled, app, 8);
    ASSERT_FALSE(one.passed) << broken;
    EXPECT_FALSE(one.failure.empty()) << broken;
    expect_same(one, many);
  }
}

}  // namespace
