/*
 * Runs a phase replay on the device and reads or writes the schedule file one can start from. The
 * two entry functions build a replay package, either from a schedule file or from a package
 * compiled in this process, and both hand it to execute_exchange_replay. That function writes the
 * package, takes the device lock, loads the device and invokes "run" with a poll callback that
 * checks the sampled words. Only after the check, the final host mark and the completion test does
 * it record a pass. Typed errors of the layers below become error chains on the way out.
 */
#include "korvel/exchange_stress/replay_run.h"

#include <fmt/format.h>

#include "ipu-driver/requests.h"
#include "ipu-elf/toolchain.h"
#include "korvel/completion/completion.h"
#include "korvel/run/device_lock.h"
#include "korvel/run/failure_report.h"
#include "korvel/run/open_and_load.h"
#include "korvel/run/package_file.h"
#include "korvel/run/progress.h"
#include "korvel/run/read_file.h"
#include "korvel/run/single_run.h"
#include "support/atomic_file.h"
#include "support/log.h"
#include "zaz-ozazoda/exchange/snapshot.h"

namespace korvel::exchange_stress {

namespace {

// Used for both the level check and the emitted event; the two must agree, or the check would test
// the filter of another target.
constexpr const char* kTarget = "mirradine_test";

// Returns the unexpected part alone, so the same helper serves functions whose expected value
// types differ.
template <class E>
std::unexpected<support::ErrorChain> chain(const E& e) {
  return std::unexpected(support::ErrorChain::from(e));
}

}  // namespace

// The steps that need no hardware come first: a package that cannot be written or an unreadable
// configuration or bootloader fails before the lock is taken.
std::expected<void, support::ErrorChain> execute_exchange_replay(const options::Arguments& args,
                                                                 const PhaseReplayPackage& package,
                                                                 const std::filesystem::path& bootloader,
                                                                 const runtime::DeviceOpener& opener) {
  const ipu_package::Application& application = package.application;
  if (auto written = run::write_package(application, args.package); !written) return chain(written.error());
  auto configuration = run::read_bytes(args.configuration);
  if (!configuration) return chain(configuration.error());
  auto loader = run::read_bytes(bootloader);
  if (!loader) return chain(loader.error());
  // Released in reverse order: the session, then the device, then the lock.
  auto lock = run::lock_device(args.device_lock);
  if (!lock) return chain(lock.error());
  // Runs with the lock already held, so opening and loading do not collide with another process
  // that takes the same lock.
  auto device = run::open_and_load_once(args.device, *configuration, application, *loader,
                                        application.host_exchange.startup_mark, opener);
  if (!device) return chain(device.error());
  auto made = runtime::Runtime::host_session(*device, application);
  if (!made) return chain(made.error());
  // Kept in an optional so that it can be destroyed by hand at the end, before the device it was
  // made from.
  std::optional<ipu_driver::HostSession> session(std::move(*made));
  if (auto started = session->start(); !started) return chain(started.error());

  // Shared by the callback and the code after the call: service_readback sets it once the words
  // are checked, later polls then do nothing, and the test after the call reads it.
  bool done = false;
  const ipu_driver::DevicePollCallback poll =
      [&](const std::shared_ptr<ipu_driver::Device>& polled) -> std::expected<void, ipu_driver::DriverError> {
    auto checked = service_readback(package, *polled, args.exchange_replay_samples, args.exchange_replay_tiles, done);
    // The wait ends with the outermost message alone.
    if (!checked) return std::unexpected(ipu_driver::DriverError::invalid(checked.error().message()));
    // Success here does not mean that the check has happened: polls before the tiles stop and
    // polls after the check return the same, and only the flag tells them apart.
    return {};
  };
  // The replay's own words do not travel in this input; they are preloaded on the tiles with the
  // package.
  const std::vector<std::uint8_t> input(4, 0);
  // The callback captures the package, the arguments and the flag by reference, so it must not be
  // polled after this function returns. The call's result is deferred and fetched by collect()
  // below.
  auto call = session->invoke_streaming_deferred_with_poll("run", input, poll);
  if (!call) {
    // The report reads the device: only when the event is written.
    if (support::log::enabled(support::log::Level::Error, kTarget)) {
      support::log::emit(support::log::Level::Error, kTarget, "exchange replay failed",
                         {support::log::Field("error", call.error().message()),
                          support::log::Field("device", run::device_failure_diagnostics(**device, application))});
    }
    // A wrong word found by the readback also arrives here, since the callback turns it into a
    // driver error that ends the wait.
    return chain(call.error());
  }
  // The call can end without the tiles having been seen at the trap. No word has been compared
  // then, so this must fail rather than go on to the pass record.
  if (!done) return chain(StressError(StressError::NoReadback{}));
  // The call's last acknowledgement: without it the tiles never complete.
  if (auto marked = (*device)->write_sync_mark(ipu_driver::kMarkHost, 1); !marked) return chain(marked.error());
  // Has to follow the host mark, which the tiles wait for before they complete.
  if (auto collected = session->collect(*call); !collected) return chain(collected.error());
  if (auto complete = completion::diagnose_completion(*device, application, run::timeout_duration(args.timeout_seconds));
      !complete)
    return chain(complete.error());
  // Released by hand so that session, device and lock are gone before the pass is recorded. On the
  // early returns the destructors run in the same order, because the locals are declared the other
  // way round.
  session.reset();
  device->reset();
  lock->reset();
  // The phase comes from the package, not from the arguments, where it may be unset. For phase 12
  // and the path out.bin the record reads "package=out.bin exchangeReplayPhase=12
  // hardwareTest=PASS".
  run::progress::record(
      fmt::format("package={} exchangeReplayPhase={} hardwareTest=PASS\n", args.package.string(), package.phase));
  return {};
}

std::expected<zaz_ozazoda::exchange::ExchangeScheduleSnapshot, support::ErrorChain> read_exchange_schedule(
    const std::filesystem::path& path) {
  auto bytes = run::open_and_read_bytes(path);
  if (!bytes) return chain(bytes.error());
  // The view borrows the file's bytes without copying them; they stay alive until this function
  // returns.
  auto snapshot = zaz_ozazoda::exchange::read_snapshot(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!snapshot)
    return std::unexpected(support::ErrorChain(snapshot.error()).context(fmt::format("read {}", path.string())));
  // Tests for equality, so newer schemas are refused as well as older ones: with 3 supported, both
  // 2 and 4 fail. The test needs a parsed snapshot, so a file that does not parse reports the
  // parse error instead.
  if (snapshot->schema_version != zaz_ozazoda::exchange::kSnapshotSchemaVersion) {
    return std::unexpected(support::ErrorChain(fmt::format("exchange schedule schema {} does not match supported schema {}",
                                                           snapshot->schema_version,
                                                           zaz_ozazoda::exchange::kSnapshotSchemaVersion)));
  }
  return std::move(*snapshot);
}

std::expected<std::string, support::ErrorChain> export_exchange_schedule(
    const std::filesystem::path& path, const zaz_ozazoda::exchange::ExchangeScheduleSnapshot& snapshot) {
  if (auto written = support::write_file_atomic(path, zaz_ozazoda::exchange::write_snapshot(snapshot)); !written) {
    // The verb follows the step that failed: an operation text that starts with "create " gives
    // "create <path>", and other operations give "write <path>".
    const char* verb = written.error().operation.starts_with("create ") ? "create" : "write";
    return std::unexpected(
        support::ErrorChain::from(written.error()).context(fmt::format("{} {}", verb, path.string())));
  }
  // Summed over the phases for the record: phases with 3, 0 and 5 transfers give transfers=8.
  std::uint64_t transfers = 0;
  for (const auto& phase : snapshot.phases) transfers += phase.transfers.size();
  return fmt::format("exchangeSchedule={} tiles={} phases={} transfers={}", path.string(), snapshot.tile_count,
                     snapshot.phases.size(), transfers);
}

std::expected<void, support::ErrorChain> schedule_replay_road(const options::Arguments& args,
                                                              const run::Derived& derived,
                                                              const runtime::DeviceOpener& opener) {
  // The path is dereferenced unchecked, so the caller must have made sure that the option is set.
  auto snapshot = read_exchange_schedule(*args.replay_exchange_schedule);
  // Already an error chain with its context, so it is moved on rather than wrapped again.
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  const ipu_elf::Toolchain toolchain = ipu_elf::Toolchain::from_sdk(args.sdk);
  ScheduleReplayOptions options;
  options.first_transfer = args.exchange_replay_first_transfer;
  options.transfer_limit = args.exchange_replay_transfer_limit;
  // Without a stream word count the mode stays 0, the list schedule, and the balance flag has no
  // effect. With 64 words it becomes 5, or 6 if balancing is on, and stream_words is 64.
  if (args.exchange_stream_words) {
    options.mode = args.exchange_replay_balance_streams ? 6 : 5;
    options.stream_words = *args.exchange_stream_words;
  }
  run::progress::step("building the phase replay");
  // An unset phase means 0, the first entry in the snapshot's list.
  auto package = build_schedule_phase_replay(*snapshot, args.exchange_replay_phase.value_or(0), options, toolchain,
                                             derived.runtime_source);
  if (!package) return chain(package.error());
  return execute_exchange_replay(args, *package, derived.bootloader, opener);
}

std::expected<void, support::ErrorChain> compiled_phase_replay(const options::Arguments& args,
                                                               const run::Derived& derived,
                                                               const zaz_ozazoda::package::CompiledPackage& compiled,
                                                               const ipu_elf::Toolchain& toolchain,
                                                               const runtime::DeviceOpener& opener) {
  run::progress::step("building the phase replay");
  // Takes the phase as it was compiled: the first-transfer, transfer-limit and stream arguments
  // are not passed on here, unlike on the schedule file's path.
  auto package = build_phase_replay(compiled, args.exchange_replay_phase.value_or(0), toolchain,
                                    derived.runtime_source);
  if (!package) return chain(package.error());
  return execute_exchange_replay(args, *package, derived.bootloader, opener);
}

}  // namespace korvel::exchange_stress
