#include "korvel/run/program.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "korvel/exchange_stress/road.h"
#include "korvel/options/command_line.h"
#include "korvel/reference_fixture/manifest.h"
#include "korvel/completion/completion.h"
#include "korvel/run/device_lock.h"
#include "korvel/run/open_and_load.h"
#include "korvel/run/package_file.h"
#include "korvel/run/pipeline.h"
#include "korvel/run/single_run.h"
#include "zaz-ozazoda/compile/benchmark.h"
#include "zaz-ozazoda/compile/build.h"
#include "support/unique_fd.h"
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

std::expected<std::vector<std::uint8_t>, RunError> read_bytes(const std::filesystem::path& path);

std::expected<void, support::ErrorChain> exchange_stress_road(const Arguments& a, const Derived& d,
                                                              const runtime::DeviceOpener& opener) {
  if (a.reuse_package) return chained<void>(std::unexpected(RunError::StressReusesPackage{}));
  auto package = exchange_stress::build_stress_package(a, d);
  if (!package) return std::unexpected(std::move(package.error()));
  if (auto written = chained(write_package(package->application, a.package)); !written)
    return std::unexpected(std::move(written.error()));
  auto configuration = chained(read_bytes(a.configuration));
  if (!configuration) return std::unexpected(std::move(configuration.error()));
  auto bootloader = chained(read_bytes(d.bootloader));
  if (!bootloader) return std::unexpected(std::move(bootloader.error()));
  return exchange_stress::run_stress_package(*package, a, *configuration, *bootloader, opener);
}

std::expected<void, support::ErrorChain> schedule_replay_road(const Arguments&) {
  // Reading the exported schedule and the phase replay plug in here.
  return not_built("exchange schedule replay");
}

// The whole file, or "read {}" over the system's error.
std::expected<std::vector<std::uint8_t>, RunError> read_bytes(const std::filesystem::path& path) {
  const auto failed = [&] {
    return std::unexpected(RunError::context(fmt::format("read {}", path.string()), RunError::Os{support::OsError::last("")}));
  };
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failed();
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed();
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

std::expected<void, support::ErrorChain> compiled_road(const Arguments& a, const Derived& d,
                                                       const runtime::DeviceOpener& opener) {
  auto setup = chained(configure_pipeline(a, d));
  if (!setup) return std::unexpected(std::move(setup.error()));
  auto package_config = chained(configure_package(a, d, std::move(setup->pipeline)));
  if (!package_config) return std::unexpected(std::move(package_config.error()));

  // The compile entry points, first match wins.
  namespace compile = zaz_ozazoda::compile;
  if (a.benchmark_expansion) {
    auto report = compile::benchmark::benchmark_mid_expansion(setup->graph, package_config->pipeline,
                                                              !a.benchmark_expansion_uncached);
    if (!report) return std::unexpected(support::ErrorChain::from(report.error()));
    if (auto written = compile::benchmark::write_report(*a.benchmark_expansion, *report); !written)
      return std::unexpected(support::ErrorChain::from(written.error()));
    return {};
  }
  if (a.capture_exchange_schedule) {
    auto snapshot = compile::capture_exchange_baseline(setup->graph, *package_config);
    if (!snapshot) return std::unexpected(support::ErrorChain::from(snapshot.error()));
    auto record = chained(write_captured_schedule(*a.capture_exchange_schedule, *snapshot));
    if (!record) return std::unexpected(std::move(record.error()));
    std::fputs((*record + "\n").c_str(), stdout);
    return {};
  }
  if (a.reference_fixture) {
    if (auto r = reference_fixture::validate(*a.reference_fixture, setup->graph, a.reference_inferences); !r)
      return std::unexpected(support::ErrorChain::from(r.error()));
  }
  if (a.reuse_package) {
    if (a.export_exchange_schedule)
      return chained<void>(std::unexpected(RunError::NeedsFreshPackage{"--export-exchange-schedule requires a newly compiled package"}));
  } else {
    auto compiled = a.diagnostic_run ? compile::build_diagnostic_package(setup->graph, *package_config)
                                     : compile::build_package(setup->graph, *package_config);
    if (!compiled) return std::unexpected(support::ErrorChain::from(compiled.error()));
    if (auto written = chained(write_package(compiled->application, a.package)); !written)
      return std::unexpected(std::move(written.error()));
    if (a.export_exchange_schedule) return not_built("exchange schedule export");
  }

  // Every later step uses the package as it is on disk.
  auto application = chained(read_package(a.package));
  if (!application) return std::unexpected(std::move(application.error()));
  if (a.inspect_exchanges) return exchange_stress::print_exchange_inspection(*application, a.inspect_exchange_tile);

  auto configuration = chained(read_bytes(a.configuration));
  if (!configuration) return std::unexpected(std::move(configuration.error()));
  auto bootloader = chained(read_bytes(d.bootloader));
  if (!bootloader) return std::unexpected(std::move(bootloader.error()));

  // Only the diagnostic workload runs so far: the checked runs are not on
  // the run table yet, so nothing else locks or opens the device.
  const bool diagnostic = a.workload == options::Workload::Diagnostic;
  if (!diagnostic) return not_built("the workload's checked run");

  // Declared before the device, so that the device closes before the lock.
  auto lock = chained(lock_device(a.device_lock));
  if (!lock) return std::unexpected(std::move(lock.error()));
  const std::uint32_t final_mark = diagnostic ? 0 : application->host_exchange.startup_mark;
  auto device = chained(open_and_load_once(a.device, *configuration, *application, *bootloader, final_mark, opener));
  if (!device) return std::unexpected(std::move(device.error()));

  auto done = chained(completion::diagnose_completion(*device, *application, timeout_duration(a.timeout_seconds)));
  if (!done) return std::unexpected(std::move(done.error()));
  device->reset();
  lock->reset();
  std::fputs(fmt::format("package={} tiles={} hardwareTest=PASS\n", a.package.string(), application->tiles.size()).c_str(),
             stdout);
  return {};
}

}  // namespace

std::expected<void, support::ErrorChain> run_road(const Arguments& a, const Derived& d,
                                                  const runtime::DeviceOpener& opener) {
  switch (choose_road(a)) {
    case Road::ExchangeStress:
      return exchange_stress_road(a, d, opener);
    case Road::ScheduleReplay:
      return schedule_replay_road(a);
    case Road::Compiled:
      return compiled_road(a, d, opener);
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
