#pragma once
// The whole run of `korvel`: start-up in its fixed order, then one road.
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "korvel/options/arguments.h"
#include "korvel/run/startup.h"
#include "runtime/runtime.h"
#include "support/error.h"

namespace korvel::run {

// Loads `.env`, installs the log, parses `args` (program name first), creates
// the package directory, checks the options, derives the defaults and takes
// the road. Returns the process status: the parser's own (0 or 2), 0 on
// success, 1 after writing "Error: " and the chain to standard error.
int program_main(std::span<const std::string> args, const std::filesystem::path& default_runtime_source);

// Installs the reaction to SIGINT and SIGTERM: remove the temporary files
// and empty directories the run was creating, take the progress line off the
// terminal, write "korvel: interrupted while {step}" and end with status 130.
// `program_main` does this first.
void install_interrupt_report();

// The road of a checked run. `opener` chooses the device of a hardware run
// (empty: the device node, or the simulated card when there is none).
std::expected<void, support::ErrorChain> run_road(const options::Arguments& args, const Derived& derived,
                                                  const runtime::DeviceOpener& opener = {});

}  // namespace korvel::run
