#pragma once
// A workload compiled with the baseline plan, with its inputs and the
// bootloader, ready to be loaded onto a fresh simulated D600 and run.
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "korvel/diagnostic/inputs.h"
#include "korvel/run/open_and_load.h"
#include "korvel/run/pipeline.h"
#include "korvel/run/single_run.h"
#include "stand-ins/device/open.h"
#include "zaz-ozazoda/compile/build_package.h"

namespace bench {

struct SimulatedPackage {
  ipu_package::Application application;
  korvel::diagnostic::PreparedInputs inputs;
  std::vector<std::uint8_t> bootloader;
};

// The package the arguments describe (their steps, profile and SDK are set
// here), or nothing when a step failed.
inline std::unique_ptr<SimulatedPackage> compile_for_simulated_card(korvel::options::Arguments a) {
  a.optimization_steps = 0;
  a.no_profile = true;
  a.sdk = KORVEL_STAND_IN_SDK_DIR;
  const auto d = korvel::run::derive(a, KORVEL_DEFAULT_RUNTIME_SOURCE);
  auto setup = korvel::run::configure_pipeline(a, d);
  if (!setup) return nullptr;
  auto config = korvel::run::configure_package(a, d, setup->pipeline);
  if (!config) return nullptr;
  auto compiled = zaz_ozazoda::compile::build_package(setup->graph, *config);
  if (!compiled) return nullptr;
  auto inputs = korvel::diagnostic::prepare_inputs(setup->graph, compiled->application, compiled->inputs, false);
  if (!inputs) return nullptr;
  std::ifstream in(d.bootloader, std::ios::binary);
  return std::make_unique<SimulatedPackage>(SimulatedPackage{std::move(compiled->application), std::move(*inputs),
                                                             {std::istreambuf_iterator<char>(in), {}}});
}

// Opens a fresh simulated card (access log off) and loads the package onto
// it; `card` is the card, nothing when a step failed.
inline std::optional<runtime::DeviceHandle> load_on_simulated_card(
    const SimulatedPackage& p, std::shared_ptr<stand_ins::device::SimulatedD600>& card) {
  const runtime::DeviceOpener opener = [&card](std::string_view path) {
    card = stand_ins::device::SimulatedD600::create();
    card->set_logging(false);
    return stand_ins::device::open_simulated(path, card);
  };
  const std::uint8_t configuration[] = {'D', 'U', 'D', 'I', 'Z', 'U', '1', 0, 0, 0, 0, 0};
  auto device = korvel::run::open_and_load_once("/dev/ipu-bench", configuration, p.application, p.bootloader,
                                                p.application.host_exchange.startup_mark, opener);
  if (!device) return std::nullopt;
  return std::move(*device);
}

}  // namespace bench
