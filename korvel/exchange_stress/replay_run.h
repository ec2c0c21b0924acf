#pragma once
// Running a phase replay from the command line: the package written,
// loaded and run to its readback trap, checked there, and reported; the
// exchange schedule file that a replay can start from.
#include <expected>
#include <filesystem>
#include <string>

#include "korvel/exchange_stress/replay.h"
#include "korvel/options/arguments.h"
#include "korvel/run/startup.h"
#include "runtime/runtime.h"
#include "support/error.h"

namespace korvel::exchange_stress {

// Writes, loads and runs the replay with the readback as the "run" call's
// poll callback, checks completion and prints
// "package={} exchangeReplayPhase={} hardwareTest=PASS".
std::expected<void, support::ErrorChain> execute_exchange_replay(const options::Arguments& args,
                                                                 const PhaseReplayPackage& package,
                                                                 const std::filesystem::path& bootloader,
                                                                 const runtime::DeviceOpener& opener = {});

// Reads an exchange schedule file of schema 3.
std::expected<zaz_ozazoda::exchange::ExchangeScheduleSnapshot, support::ErrorChain> read_exchange_schedule(
    const std::filesystem::path& path);

// Writes the schedule whole and gives its record
// "exchangeSchedule={} tiles={} phases={} transfers={}".
std::expected<std::string, support::ErrorChain> export_exchange_schedule(
    const std::filesystem::path& path, const zaz_ozazoda::exchange::ExchangeScheduleSnapshot& snapshot);

// --replay-exchange-schedule: a phase of the file rescheduled and replayed.
std::expected<void, support::ErrorChain> schedule_replay_road(const options::Arguments& args,
                                                              const run::Derived& derived,
                                                              const runtime::DeviceOpener& opener = {});

// --exchange-replay-phase after a compile: a phase of the fresh package replayed.
std::expected<void, support::ErrorChain> compiled_phase_replay(const options::Arguments& args,
                                                               const run::Derived& derived,
                                                               const zaz_ozazoda::package::CompiledPackage& compiled,
                                                               const ipu_elf::Toolchain& toolchain,
                                                               const runtime::DeviceOpener& opener = {});

}  // namespace korvel::exchange_stress
