/*
 * Turns the parsed options into a stress package, runs that package on the device and reports the
 * outcome. build_stress_package picks the builder for the chosen pattern, and run_stress_package
 * takes the finished package by reference. The run takes the lock first, then the loaded device,
 * then a session made from that device, and gives them back in reverse before it prints success.
 * stress_case_count feeds both the wide builder and the final record, so the two agree. Errors
 * from the different layers leave as one support::ErrorChain.
 */
#include "korvel/exchange_stress/road.h"

#include <cstdio>

#include "ipu-elf/toolchain.h"
#include "korvel/exchange_stress/base.h"
#include "korvel/exchange_stress/random_cases.h"
#include "korvel/exchange_stress/delta.h"
#include "korvel/exchange_stress/inspect.h"
#include "korvel/exchange_stress/watched_run.h"
#include "korvel/exchange_stress/wide.h"
#include "korvel/run/device_lock.h"
#include "korvel/run/open_and_load.h"
#include "korvel/run/single_run.h"

namespace korvel::exchange_stress {

namespace {

using options::ExchangeStressPattern;

// The result carries only the error, so one helper serves functions that return a package and
// functions that return void.
template <class E>
std::unexpected<support::ErrorChain> chain(const E& e) {
  return std::unexpected(support::ErrorChain::from(e));
}

}  // namespace

std::uint32_t stress_case_count(const options::Arguments& args) {
  switch (args.exchange_pattern) {
    case ExchangeStressPattern::Base: return 8;
    case ExchangeStressPattern::Delta: return 1;
    // With the default count and first case 5 the result is kMatrixCases - 5. The test on the
    // first case keeps the unsigned subtraction from wrapping when that case lies at or past the
    // end of the matrix.
    case ExchangeStressPattern::Wide:
      // The default count is the random patterns'; the wide pattern's own
      // default is the rest of its matrix.
      if (args.exchange_cases == options::kDefaultExchangeCases && args.exchange_wide_first_case < wide::kMatrixCases)
        return wide::kMatrixCases - args.exchange_wide_first_case;
      return args.exchange_cases;
    default: return args.exchange_cases;
  }
}

std::expected<StressPackage, support::ErrorChain> build_stress_package(const options::Arguments& args,
                                                                       const run::Derived& derived) {
  const auto toolchain = ipu_elf::Toolchain::from_sdk(args.sdk);
  // Starts as an error, so a pattern that matches no case below comes back as ZeroCases instead of
  // an empty package.
  std::expected<StressPackage, StressError> package = std::unexpected(StressError::ZeroCases{});
  switch (args.exchange_pattern) {
    // These three share one generator and differ only in two flags; Random leaves both false.
    case ExchangeStressPattern::Random:
    case ExchangeStressPattern::Overlap:
    case ExchangeStressPattern::Loopback:
      package = build(
          BuildOptions{
              .seed = args.exchange_seed,
              .active_tiles = derived.tile_count,
              .cases = args.exchange_cases,
              .max_words = args.exchange_max_words,
              .max_transfers = args.exchange_max_transfers,
              .max_compute_delay = args.exchange_compute_delay,
              .overlap = args.exchange_pattern == ExchangeStressPattern::Overlap,
              .loopback = args.exchange_pattern == ExchangeStressPattern::Loopback,
          },
          toolchain, derived.runtime_source);
      break;
    case ExchangeStressPattern::Base:
      package = base::build(toolchain, derived.runtime_source);
      break;
    case ExchangeStressPattern::Delta:
      package = delta::build(toolchain, derived.runtime_source);
      break;
    // The count goes through stress_case_count rather than straight from the options, so a default
    // count becomes the rest of the matrix here too.
    case ExchangeStressPattern::Wide:
      package = build_wide(
          WideOptions{
              .tiles = derived.tile_count,
              .first_case = args.exchange_wide_first_case,
              .cases = stress_case_count(args),
              .payload_words = args.exchange_max_words,
              .validate = !args.exchange_skip_validation,
              .receiver_mask = args.exchange_wide_receiver_mask,
              .explicit_config = args.exchange_wide_explicit_config,
              .all_active = args.exchange_wide_all_active,
              .pairs = args.exchange_wide_pairs,
              .source = args.exchange_wide_source,
              .first_destination = args.exchange_wide_first_destination,
          },
          toolchain, derived.runtime_source);
      break;
  }
  if (!package) return chain(package.error());
  // Runs only once the package is known to hold a value. Without a chosen case it describes case
  // 0, and a diagnostic that cannot be made fails the whole build.
  if (args.exchange_diagnostics) {
    auto text = package->static_diagnostic(args.exchange_diagnostic_case.value_or(0));
    if (!text) return chain(text.error());
    std::fputs((*text + "\n").c_str(), stderr);
  }
  return std::move(*package);
}

std::expected<void, support::ErrorChain> run_stress_package(const StressPackage& package,
                                                            const options::Arguments& args,
                                                            std::span<const std::uint8_t> configuration,
                                                            std::span<const std::uint8_t> bootloader,
                                                            const runtime::DeviceOpener& opener) {
  // Declared in the reverse of their release order: session, device, lock.
  auto lock = run::lock_device(args.device_lock);
  if (!lock) return chain(lock.error());
  auto device = run::open_and_load_once(args.device, configuration, package.application, bootloader,
                                        package.application.host_exchange.startup_mark, opener);
  if (!device) return chain(device.error());
  // Held in an optional so that the session can be ended by hand below while the device is still
  // open.
  std::optional<ipu_driver::HostSession> session;
  if (auto made = runtime::Runtime::host_session(*device, package.application); made) {
    session.emplace(std::move(*made));
  } else {
    return chain(made.error());
  }
  if (auto started = session->start(); !started) return chain(started.error());

  if (auto ran = watched_run(run::timeout_duration(args.timeout_seconds), package, *device, *session); !ran) {
    // The context is read from the device, so it must be gathered before the return destroys the
    // session, device and lock.
    return std::unexpected(support::ErrorChain::from(ran.error()).context(package.failure_context(**device)));
  }
  // Releasing by hand, in the order the destructors would use, puts the PASS line after the
  // release instead of before it.
  session.reset();
  device->reset();
  lock->reset();
  // The seed is printed for every pattern, though only the random, overlap and loopback builder
  // receives it.
  std::fputs(fmt::format("package={} seed={:#x} exchangeCases={} hardwareTest=PASS\n", args.package.string(),
                         args.exchange_seed, stress_case_count(args))
                 .c_str(),
             stdout);
  return {};
}

std::expected<void, support::ErrorChain> print_exchange_inspection(const ipu_package::Application& application,
                                                                   std::optional<std::uint32_t> tile) {
  auto text = inspect_exchange_rows(application, tile);
  if (!text) return chain(text.error());
  std::fputs((*text + "\n").c_str(), stdout);
  return {};
}

}  // namespace korvel::exchange_stress
