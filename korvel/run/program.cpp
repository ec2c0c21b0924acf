#include "korvel/run/program.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <new>
#include <optional>
#include <thread>

#include "korvel/exchange_stress/road.h"
#include "korvel/options/command_line.h"
#include "korvel/reference_fixture/manifest.h"
#include "korvel/reference_fixture/run.h"
#include "korvel/completion/completion.h"
#include "korvel/diagnostic/checkpoint_run.h"
#include "korvel/exchange_stress/replay_run.h"
#include "korvel/run/benchmark_arms.h"
#include "korvel/run/checked_runs.h"
#include "korvel/run/device_lock.h"
#include "korvel/run/open_and_load.h"
#include "korvel/run/package_file.h"
#include "korvel/run/pipeline.h"
#include "korvel/run/preflight.h"
#include "korvel/run/read_file.h"
#include "korvel/run/progress.h"
#include "korvel/run/progress_notice.h"
#include "korvel/run/single_run.h"
#include "korvel/vit/reference_run.h"
#include "zaz-ozazoda/compile/benchmark.h"
#include "zaz-ozazoda/compile/build_package.h"
#include "zaz-ozazoda/compile/freed_memory.h"
#include "support/cpu_time.h"
#include "support/interrupt.h"
#include "support/log.h"
#include "support/memory.h"
#include "support/parallel.h"
#include "support/unique_fd.h"
#include "runtime/env_file.h"
#include "runtime/tracing.h"

namespace korvel::run {

using options::Arguments;

namespace {

// Frees what `value` holds now, not when its owner goes.
template <class T>
void release(T& value) {
  const T gone = std::move(value);
}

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

using RunArm = std::function<std::expected<void, support::ErrorChain>(const LoadedRun&)>;

std::expected<void, support::ErrorChain> diagnostic_completion(const LoadedRun& run) {
  return chained(completion::diagnose_completion(*run.device, *run.application,
                                                 timeout_duration(run.args->timeout_seconds)));
}

std::expected<void, support::ErrorChain> diagnostic_checkpoint_run(const LoadedRun& run) {
  const Arguments& a = *run.args;
  return diagnostic::run(*run.device, *run.graph, *run.application, *run.diagnostic, a.diagnostic_samples,
                         timeout_duration(a.timeout_seconds), a.diagnostic_atol, a.diagnostic_rtol);
}

// The run table, first match wins. A run this build lacks stops before the
// device is locked or opened.
std::expected<RunArm, support::ErrorChain> choose_run(const Arguments& a) {
  using options::Workload;
  if (a.diagnostic_run) return diagnostic_checkpoint_run;
  if (a.workload == Workload::Diagnostic) return diagnostic_completion;
  if (a.reference_fixture) return reference_fixture::checked_run;
  if (a.workload == Workload::SiglipVitBenchmark) return vit::checked_reference_run;
  if (a.reference_run) return checked_reference_run;
  if (a.workload == Workload::MlpSmoke) return checked_mlp_smoke;
  if (a.workload == Workload::AttentionSmoke) return checked_attention_smoke;
  if (a.workload == Workload::SiglipMlpBenchmark) return checked_siglip_mlp_benchmark;
  if (a.workload == Workload::SiglipAttentionBenchmark) return checked_projected_attention_benchmark;
  if (a.workload == Workload::GemmBenchmark) return checked_gemm_benchmark;
  if (a.workload == Workload::GemmSmoke || a.workload == Workload::BatchedGemmSmoke) return checked_gemm_smoke;
  return not_built("the workload's checked run");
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
  std::optional<zaz_ozazoda::package::CompiledPackage> fresh;
  std::optional<zaz_ozazoda::package::CompiledPackage> diagnostic_package;
  if (a.reuse_package) {
    if (a.export_exchange_schedule)
      return chained<void>(std::unexpected(RunError::NeedsFreshPackage{"--export-exchange-schedule requires a newly compiled package"}));
    if (a.exchange_replay_phase)
      return chained<void>(std::unexpected(RunError::NeedsFreshPackage{"--exchange-replay-phase requires a newly compiled package"}));
  } else {
    std::optional<progress::CompileSteps> steps(std::in_place, fmt::format("compiling {} for {} tiles",
                                                                           options::value_name(a.workload),
                                                                           d.tile_count));
    const auto build = [&](const compile::config::PackageConfig& config) {
      return a.diagnostic_run ? compile::build_diagnostic_package(setup->graph, config)
                              : compile::build_package(setup->graph, config);
    };
    auto compiled = build(*package_config);
    if (!compiled && retry_with_capacity_baseline(compiled.error(), package_config->pipeline)) {
      // The default plans are chosen for speed and can leave a tile short of
      // memory where the capacity-first plans fit; the first failure is the
      // one shown should those not fit either.
      progress::note(fmt::format("korvel: {}; compiling again with the capacity-first baseline",
                                 compiled.error().message()));
      compile::config::PackageConfig capacity = *package_config;
      capacity.pipeline.capacity_baseline = true;
      if (auto again = build(capacity)) compiled = std::move(again);
    }
    steps.reset();
    if (!compiled) return std::unexpected(support::ErrorChain::from(compiled.error()));
    // Only the schedule export and the phase replay read the compiled
    // exchange schedule: without them it goes back before the package is
    // encoded beside the package itself. Its pages are left to the
    // allocator: the encoding reuses some, the compile's peak lies well
    // before it, and purging them kept the write waiting a third of a second.
    if (!a.export_exchange_schedule && !a.exchange_replay_phase) {
      release(compiled->exchange_phases);
      release(compiled->exchange_schedule);
    }
    progress::step("writing the package");
    if (auto written = chained(write_package(compiled->application, a.package)); !written)
      return std::unexpected(std::move(written.error()));
    // The compile's own processor time and peak, before the run adds the
    // reference and the card.
    KORVEL_EVENT(Info, "mirradine_test", "compiled package written",
                 {"cpu_seconds", support::cpu_time::process_seconds()},
                 {"peak_resident_bytes", support::memory::peak_resident_bytes().value_or(0)});
    if (a.export_exchange_schedule) {
      auto record = exchange_stress::export_exchange_schedule(*a.export_exchange_schedule, compiled->exchange_schedule);
      if (!record) return std::unexpected(std::move(record.error()));
      progress::record(*record + "\n");
      if (!a.exchange_replay_phase) return {};
    }
    if (a.exchange_replay_phase)
      return exchange_stress::compiled_phase_replay(a, d, *compiled, package_config->toolchain, opener);
    // Every later step loads the package from the file, so the copy in
    // memory goes back before the file is read into another.
    release(compiled->application);
    zaz_ozazoda::compile::release_freed_memory();
    // The diagnostic package is not the fresh package the checked runs compare with.
    if (!a.diagnostic_run) fresh = std::move(*compiled);
    else diagnostic_package = std::move(*compiled);
  }

  // Every later step uses the package as it is on disk.
  progress::step("reading the package back");
  auto application = chained(read_package(a.package));
  if (!application) return std::unexpected(std::move(application.error()));
  if (a.inspect_exchanges) return exchange_stress::print_exchange_inspection(*application, a.inspect_exchange_tile);
  // A package built for another workload would load and run until the
  // device time-out or fail on a binding it lacks; refuse it while nothing is
  // loaded.
  if (a.reuse_package) {
    if (auto mismatch = package_mismatch(setup->graph, *application))
      return std::unexpected(support::ErrorChain(fmt::format("--reuse-package {} does not match the {} workload: {}",
                                                             a.package.string(), options::value_name(a.workload),
                                                             *mismatch)));
  }

  auto configuration = chained(read_bytes(a.configuration));
  if (!configuration) return std::unexpected(std::move(configuration.error()));
  auto bootloader = chained(read_bytes(d.bootloader));
  if (!bootloader) return std::unexpected(std::move(bootloader.error()));

  auto chosen = choose_run(a);
  if (!chosen) return std::unexpected(std::move(chosen.error()));

  // Declared before the device, so that the device closes before the lock.
  auto lock = chained(lock_device(a.device_lock));
  if (!lock) return std::unexpected(std::move(lock.error()));
  progress::step("loading the device");
  const bool diagnostic = a.workload == options::Workload::Diagnostic;
  const std::uint32_t final_mark = diagnostic ? 0 : application->host_exchange.startup_mark;
  auto device = chained(open_and_load_once(a.device, *configuration, *application, *bootloader, final_mark, opener));
  if (!device) return std::unexpected(std::move(device.error()));

  const LoadedRun loaded{&a, &d, &setup->graph, fresh ? &*fresh : nullptr,
                         diagnostic_package ? &*diagnostic_package : nullptr, &*application, &*device};
  if (auto ran = (*chosen)(loaded); !ran) return ran;
  device->reset();
  lock->reset();
  progress::record(fmt::format("package={} tiles={} hardwareTest=PASS\n", a.package.string(), application->tiles.size()));
  return {};
}

}  // namespace

std::expected<void, support::ErrorChain> run_road(const Arguments& a, const Derived& d,
                                                  const runtime::DeviceOpener& opener) {
  switch (choose_road(a)) {
    case Road::ExchangeStress:
      return exchange_stress_road(a, d, opener);
    case Road::ScheduleReplay:
      return exchange_stress::schedule_replay_road(a, d, opener);
    case Road::Compiled:
      return compiled_road(a, d, opener);
  }
  return {};
}

namespace {

// Runs on the interrupt watcher's thread: removes what the run was writing,
// says where it stopped and ends the process as an interrupted command does.
[[noreturn]] void interrupted(int) {
  support::interrupt::remove_tracked_and_close();
  const std::string step = progress::current();
  progress::done();
  const std::string line =
      step.empty() ? std::string("korvel: interrupted during start-up") : fmt::format("korvel: interrupted while {}", step);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  ::_exit(130);
}

struct CreatedDirectory {
  std::filesystem::path path;
  std::uint64_t token = 0;
};

// Memory or threads that run out surface as exceptions from the standard
// library and the thread pool; they end the run as any failure does, in one
// line naming the step, rather than in an abort.
std::expected<void, support::ErrorChain> catching(const std::function<std::expected<void, support::ErrorChain>()>& run) {
  const auto failed = [](std::string_view what) {
    const std::string step = progress::current();
    return std::unexpected(
        support::ErrorChain(step.empty() ? fmt::format("{} during start-up", what) : fmt::format("{} while {}", what, step)));
  };
  try {
    return run();
  } catch (const std::bad_alloc&) {
    return failed("out of memory");
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

// Removes the directories this run created for the package while they are
// still empty, the deepest first.
void remove_if_empty(const std::vector<CreatedDirectory>& created) {
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    ::rmdir(it->path.c_str());
    support::interrupt::untrack(it->token);
  }
}

}  // namespace

void install_interrupt_report() { support::interrupt::install(interrupted); }

int program_main(std::span<const std::string> args, const std::filesystem::path& default_runtime_source) {
  // Under an address-space limit the pool starts only the threads the limit
  // leaves room for: a thread the pool fails to start ends the program from
  // inside the pool, where no error can be reported.
  if (const auto spare = support::memory::spare_address_space())
    support::parallel::limit_threads_for_the_process(
        support::parallel::threads_within(*spare, std::thread::hardware_concurrency()));
  install_interrupt_report();
  runtime::load_env_file();
  runtime::init_tracing();

  auto parsed = options::parse_command_line(args);
  if (const auto* exit = std::get_if<options::ParseExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  const Arguments& a = std::get<Arguments>(parsed);

  std::vector<CreatedDirectory> created;
  auto result = catching([&]() -> std::expected<void, support::ErrorChain> {
    // Every check comes before anything is written or compiled.
    if (auto r = check_options(a); !r) return chained<void>(std::unexpected(std::move(r.error())));
    const Derived derived = derive(a, default_runtime_source);
    if (auto r = check_inputs(a, derived); !r) return r;
    if (auto r = check_outputs(a); !r) return r;
    auto directories = make_package_directory(a);
    if (!directories) return std::unexpected(std::move(directories.error()));
    for (auto& path : *directories) created.push_back({path, support::interrupt::track(path, true)});
    return run_road(a, derived);
  });
  remove_if_empty(created);
  // An interrupt's own report wins over the failure it caused.
  if (!result && support::interrupt::pending())
    for (;;) ::pause();
  progress::done();
  std::fflush(stdout);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().report().c_str());
    return 1;
  }
  return 0;
}

}  // namespace korvel::run
