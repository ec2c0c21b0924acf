#pragma once
// Whole input files of a run: configuration, bootloader and schedule files.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "korvel/run/run_error.h"

namespace korvel::run {

// The whole file, or "read {}" over the system's error.
std::expected<std::vector<std::uint8_t>, RunError> read_bytes(const std::filesystem::path& path);
// The same, but a file that cannot be opened fails with "open {}".
std::expected<std::vector<std::uint8_t>, RunError> open_and_read_bytes(const std::filesystem::path& path);

}  // namespace korvel::run
