#pragma once
// Start-up after the command line parsed: the package's parent directory,
// the checks of option combinations and the derived values.
#include <cstdint>
#include <expected>
#include <filesystem>

#include "korvel/options/arguments.h"
#include "korvel/run/run_error.h"
#include "support/error.h"

namespace korvel::run {

// Values computed once from the options after the checks.
struct Derived {
  std::uint16_t tile_count = 0;
  std::uint32_t mlp_hidden_dim = 0;
  std::filesystem::path runtime_source;
  std::filesystem::path bootloader;
};

// The road a run takes.
enum class Road : std::uint8_t { ExchangeStress, ScheduleReplay, Compiled };

// Creates the package's parent directory and its ancestors, unless the run
// reuses an existing package. Fails with "create {}" over the system error.
std::expected<void, support::ErrorChain> create_package_directory(const options::Arguments& args);

// The option combinations refused after parsing; the first failing check
// decides. Options given at their default value pass the shape checks.
std::expected<void, RunError> check_options(const options::Arguments& args);

// The derived values; `default_runtime_source` is the source tree's static
// runtime, fixed when the program is built. Call after `check_options`.
Derived derive(const options::Arguments& args, const std::filesystem::path& default_runtime_source);

Road choose_road(const options::Arguments& args);

// Whether the workload is one of the benchmarks (profiled runs).
bool is_benchmark(options::Workload workload);

}  // namespace korvel::run
