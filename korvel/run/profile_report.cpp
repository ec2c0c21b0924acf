/*
 * Writes a run's cycle report to the path asked for and announces it, or does nothing without a
 * path.
 */
#include "korvel/run/profile_report.h"

#include <fmt/format.h>

#include "ipu-package/profile.h"
#include "korvel/run/progress.h"

namespace korvel::run {

std::expected<void, support::ErrorChain> write_profile(const ipu_package::Application& application,
                                                       std::span<const std::uint8_t> output, std::uint64_t clock_hz,
                                                       const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  auto report = application.profile_report(output, clock_hz);
  if (!report) return std::unexpected(support::ErrorChain::from(report.error()));
  if (auto written = report->write_file(*path); !written) {
    // The file system's refusal is reported against the path asked for.
    if (const auto* io = written.error().get<ipu_package::PackageError::Io>()) {
      // Only an operating system error is reworded with the requested path; other failures keep
      // the package's own text.
      if (const auto* os = std::get_if<support::OsError>(&io->source.error))
        return std::unexpected(support::ErrorChain::from(*os).context(fmt::format("create {}", path->string())));
    }
    return std::unexpected(support::ErrorChain::from(written.error()));
  }
  // Reached only after the file is written, so a printed record means the report is on disk.
  const std::string record =
      fmt::format("profile={} tiles={} samples={}\n", path->string(), report->tiles.size(), report->sample_count());
  progress::record(record);
  return {};
}

}  // namespace korvel::run
