#pragma once
// Writes a file whole or not at all: the bytes go to a temporary file beside
// the target, are flushed to disk and then renamed over it, so a reader never
// sees a half-written file and a failed write leaves the old one in place.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "support/error.h"

namespace support {

std::expected<void, OsError> write_file_atomic(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes);
std::expected<void, OsError> write_file_atomic(const std::filesystem::path& path, std::string_view text);

}  // namespace support
