#pragma once
// The advisory lock that serialises hardware use between processes: held
// from before the device is opened until after it is closed.
#include <expected>
#include <filesystem>
#include <optional>

#include "korvel/run/run_error.h"
#include "support/unique_fd.h"

namespace korvel::run {

// Without a path, no lock and nothing logged. Otherwise opens (creating,
// never truncating, 0o666 before the mask) and blocks until it holds an
// exclusive lock on the file, logging "waiting for hardware ownership" and
// "acquired hardware ownership". Closing the descriptor releases the lock.
std::expected<std::optional<support::UniqueFd>, RunError> lock_device(
    const std::optional<std::filesystem::path>& lock_path);

}  // namespace korvel::run
