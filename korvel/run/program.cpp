#include "korvel/run/program.h"

#include <cstdio>

#include "korvel/options/command_line.h"
#include "korvel/reference_fixture/manifest.h"
#include "korvel/run/pipeline.h"
#include "runtime/env_file.h"
#include "runtime/tracing.h"

namespace korvel::run {

using options::Arguments;

namespace {

template <class T>
std::expected<T, support::ErrorChain> chained(std::expected<T, RunError> r) {
  if (r) {
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
  }
  return std::unexpected(support::ErrorChain::from(r.error()));
}

std::unexpected<support::ErrorChain> not_built(std::string step) {
  return std::unexpected(support::ErrorChain::from(RunError(RunError::NotBuilt{std::move(step)})));
}

std::expected<void, support::ErrorChain> exchange_stress_road(const Arguments& a) {
  if (a.reuse_package) return chained<void>(std::unexpected(RunError::StressReusesPackage{}));
  // The stress package builders and the watched run plug in here.
  return not_built("the exchange-stress road");
}

std::expected<void, support::ErrorChain> schedule_replay_road(const Arguments&) {
  // Reading the exported schedule and the phase replay plug in here.
  return not_built("exchange schedule replay");
}

std::expected<void, support::ErrorChain> compiled_road(const Arguments& a, const Derived& d) {
  auto setup = chained(configure_pipeline(a, d));
  if (!setup) return std::unexpected(std::move(setup.error()));

  auto package_config = chained(configure_package(a, d, std::move(setup->pipeline)));
  if (!package_config) return std::unexpected(std::move(package_config.error()));

  // The compile entry points, first match wins; none is in this build yet.
  if (a.benchmark_expansion) return not_built("the expansion benchmark");
  if (a.capture_exchange_schedule) return not_built("exchange baseline capture");
  if (a.reference_fixture) {
    if (auto r = reference_fixture::validate(*a.reference_fixture, setup->graph, a.reference_inferences); !r)
      return std::unexpected(support::ErrorChain::from(r.error()));
  }
  if (a.diagnostic_run) return not_built("the compile driver (build_diagnostic_package)");
  if (!a.reuse_package) return not_built("the compile driver (build_package)");
  // A reused package is read back, loaded and run by the run functions.
  return not_built("running a reused package");
}

}  // namespace

std::expected<void, support::ErrorChain> run_road(const Arguments& a, const Derived& d) {
  switch (choose_road(a)) {
    case Road::ExchangeStress:
      return exchange_stress_road(a);
    case Road::ScheduleReplay:
      return schedule_replay_road(a);
    case Road::Compiled:
      return compiled_road(a, d);
  }
  return {};
}

int program_main(std::span<const std::string> args, const std::filesystem::path& default_runtime_source) {
  runtime::load_env_file();
  runtime::init_tracing();

  auto parsed = options::parse_command_line(args);
  if (const auto* exit = std::get_if<options::ParseExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  const Arguments& a = std::get<Arguments>(parsed);

  auto result = [&]() -> std::expected<void, support::ErrorChain> {
    if (auto r = create_package_directory(a); !r) return r;
    if (auto r = check_options(a); !r) return chained<void>(std::unexpected(std::move(r.error())));
    return run_road(a, derive(a, default_runtime_source));
  }();
  std::fflush(stdout);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().report().c_str());
    return 1;
  }
  return 0;
}

}  // namespace korvel::run
