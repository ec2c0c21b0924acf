#pragma once
// A workload compiled on 64 tiles with the baseline plan, as `korvel`
// compiles it, and its loading onto a fresh simulated card: what the tests
// that run compiled packages on the card share.
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "korvel/run/open_and_load.h"
#include "korvel/run/pipeline.h"
#include "stand-ins/device/open.h"
#include "stand-ins/device/simulated_d600.h"
#include "zaz-ozazoda/compile/build_package.h"

namespace korvel::tests {

struct CompiledWorkload {
  options::Workload workload;
  zaz_ozazoda::graph::ComputeGraph graph;
  zaz_ozazoda::package::CompiledPackage package;
  std::filesystem::path bootloader;
};

inline CompiledWorkload compile_on_64_tiles(options::Workload workload, bool profiled) {
  options::Arguments a;
  a.workload = workload;
  a.tiles = 64;
  a.optimization_steps = 0;
  a.no_profile = !profiled;
  a.sdk = KORVEL_STAND_IN_SDK_DIR;
  const auto d = run::derive(a, KORVEL_DEFAULT_RUNTIME_SOURCE);
  auto setup = run::configure_pipeline(a, d);
  EXPECT_TRUE(setup) << setup.error().message();
  if (profiled) setup->pipeline.profiling = true;
  auto config = run::configure_package(a, d, setup->pipeline);
  EXPECT_TRUE(config) << config.error().message();
  auto built = zaz_ozazoda::compile::build_package(setup->graph, *config);
  EXPECT_TRUE(built) << built.error().message();
  return CompiledWorkload{workload, std::move(setup->graph), std::move(*built), d.bootloader};
}

// Opens a fresh simulated card (left in `sim` for inspection), brings it up
// with an empty captured configuration and loads `application` onto it.
inline auto load_on_simulated_card(const CompiledWorkload& compiled, const ipu_package::Application& application,
                                   std::shared_ptr<stand_ins::device::SimulatedD600>& sim) {
  const runtime::DeviceOpener opener = [&sim](std::string_view path) {
    sim = stand_ins::device::SimulatedD600::create();
    sim->set_logging(false);
    return stand_ins::device::open_simulated(path, sim);
  };
  std::ifstream in(compiled.bootloader, std::ios::binary);
  const std::vector<std::uint8_t> bootloader{std::istreambuf_iterator<char>(in), {}};
  const std::uint8_t configuration[] = {'D', 'U', 'D', 'I', 'Z', 'U', '1', 0, 0, 0, 0, 0};
  return run::open_and_load_once("/dev/ipu-none", configuration, application, bootloader,
                                 application.host_exchange.startup_mark, opener);
}

}  // namespace korvel::tests
