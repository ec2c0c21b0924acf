#pragma once
// The cycle profile report of a profiled run.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>

#include "ipu-package/application.h"
#include "support/error.h"

namespace korvel::run {

// Builds the report from the collected output of a run ("profile.cycles"),
// writes it to `path` whole or not at all (replacing an existing file) and
// prints "profile={} tiles={} samples={}". Without a path it does nothing.
std::expected<void, support::ErrorChain> write_profile(const ipu_package::Application& application,
                                                       std::span<const std::uint8_t> output, std::uint64_t clock_hz,
                                                       const std::optional<std::filesystem::path>& path);

}  // namespace korvel::run
