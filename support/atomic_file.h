#pragma once
// Files written whole or not at all: the bytes go to a sibling temporary
// file, which is flushed to disk and renamed over the target. A failure
// leaves an existing target unchanged and removes the temporary file; the
// first write of a target in a process also removes the temporaries of it
// that killed processes left.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "support/error.h"
#include "support/parallel.h"  // FunctionRef only: the pool stays with the caller

namespace support {

// New files get permission bits 0666 before the process umask.
std::expected<void, OsError> write_file_atomic(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes);
std::expected<void, OsError> write_file_atomic(const std::filesystem::path& path, std::string_view text);
// The same for a file made of `pieces` in order, written where they lie,
// so that a large file need not be gathered into one buffer first.
std::expected<void, OsError> write_file_atomic(const std::filesystem::path& path,
                                               std::span<const std::span<const std::uint8_t>> pieces);
// The same for pieces whose bytes from `held_from` on are settled only by
// the caller: `settle_beside(write_head)` calls `write_head`, which writes
// the bytes before `held_from`, and settles the rest beside it (on other
// threads, changing no byte before `held_from`); the rest is written once it
// has returned. A large file's last bytes worked out from all of it (a
// digest) then cost no second pass after the writing.
std::expected<void, OsError> write_file_atomic(
    const std::filesystem::path& path, std::span<const std::span<const std::uint8_t>> pieces, std::size_t held_from,
    parallel::FunctionRef<void(parallel::FunctionRef<void()>)> settle_beside);

// The same through a temporary file the caller names (beside the target, on
// its file system); an existing temporary is truncated.
std::expected<void, OsError> write_file_atomic(const std::filesystem::path& path, std::string_view text,
                                               const std::filesystem::path& temporary);

// Like `write_file_atomic`, but never replaces an existing target: gives
// false, writing nothing, when the target is already there.
std::expected<bool, OsError> create_file_atomic(const std::filesystem::path& path, std::string_view text);

// Removes the files in `directory` whose names are `prefix` followed by the
// decimal id of a process that no longer exists (optionally followed by "."
// and anything): temporaries that killed writers left behind. Temporaries of
// live processes and every other name stay; failures are ignored. Gives the
// number of files removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& directory, std::string_view prefix);

}  // namespace support
