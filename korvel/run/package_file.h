#pragma once
// The package file of a hardware run: written whole or not at all, then
// read back, so that a run loads exactly what is on disk.
#include <expected>
#include <filesystem>

#include "ipu-package/application.h"
#include "korvel/run/run_error.h"

namespace korvel::run {

// Validates and writes `application` to `path`, replacing an existing file
// whole; a failed write leaves it as it was. A file that cannot be written
// fails with "create {}"; an invalid package with the package's own error.
std::expected<void, RunError> write_package(const ipu_package::Application& application,
                                            const std::filesystem::path& path);

// Reads the package at `path` back; a file that cannot be opened fails with "open {}".
std::expected<ipu_package::Application, RunError> read_package(const std::filesystem::path& path);

}  // namespace korvel::run
