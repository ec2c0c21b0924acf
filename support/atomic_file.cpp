/*
 * Replaces or creates whole files so that a reader sees the old contents or the complete new ones.
 * The bytes go to a temporary file, are flushed and closed, and only then get the target's name,
 * by rename when replacing or by a hard link when the name must still be free. The temporary is
 * tracked from before it exists until it is renamed or removed. Generated names carry the process
 * id, which the clean-up after a write uses to find leftovers of processes that no longer exist.
 */
#include "support/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/interrupt.h"
#include "support/unique_fd.h"

namespace support {

// Empties fd_ before closing, so a second call returns 0 and cannot close a number the system has
// since given to another file. Returns 0 or the errno value.
int UniqueFd::close() {
  if (fd_ < 0) return 0;
  int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports an error; never retry.
  return ::close(fd) == 0 ? 0 : errno;
}

namespace {

std::string temporary_prefix(const std::filesystem::path& path) { return path.filename().string() + ".tmp."; }

// Builds names such as k.gp.tmp.4711.0. Staying in the target's folder keeps rename and link
// within one file system, the process id is what remove_stale_temporaries parses, and the counter
// keeps threads of one process apart.
std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  static std::atomic<std::uint64_t> counter{0};
  std::string name = temporary_prefix(path);
  name += fmt::format("{}.{}", ::getpid(), counter.fetch_add(1, std::memory_order_relaxed));
  return path.parent_path() / name;
}

// Once per target and process: a directory scan on every write would make
// writing many files into one directory quadratic.
void remove_stale_siblings_once(const std::filesystem::path& path) {
  static std::mutex mutex;
  static std::unordered_set<std::string> done;
  {
    // The lock covers the set alone; the directory scan runs outside it.
    std::lock_guard lock(mutex);
    if (!done.insert(path.string()).second) return;
  }
  const std::filesystem::path parent = path.parent_path();
  // A bare file name has an empty parent, which the directory iterator cannot open.
  remove_stale_temporaries(parent.empty() ? std::filesystem::path(".") : parent, temporary_prefix(path));
}

// Writes the pieces back to back. A short write drops what was taken and goes on with the rest; an
// interrupted one is repeated.
std::expected<void, OsError> write_all(int fd, std::span<const std::span<const std::uint8_t>> pieces,
                                       const std::string& what) {
  for (std::span<const std::uint8_t> bytes : pieces) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(OsError::last("write " + what));
      }
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
  }
  return {};
}

using SettleBeside = parallel::FunctionRef<void(parallel::FunctionRef<void()>)>;

// The pieces split at byte `at`: those before it and those from it on.
struct SplitPieces {
  std::vector<std::span<const std::uint8_t>> head;
  std::vector<std::span<const std::uint8_t>> tail;
};

// At 7, pieces of 4 and 6 bytes give a head of 4 and 3 and a tail of 3. The parts view the
// caller's memory, and an `at` beyond the end leaves the tail empty.
SplitPieces split_pieces(std::span<const std::span<const std::uint8_t>> pieces, std::size_t at) {
  SplitPieces split;
  for (std::span<const std::uint8_t> piece : pieces) {
    const std::size_t in_head = std::min(at, piece.size());
    if (in_head > 0) split.head.push_back(piece.first(in_head));
    if (in_head < piece.size()) split.tail.push_back(piece.subspan(in_head));
    at -= in_head;
  }
  return split;
}

// Writes the bytes to a fresh sibling temporary file, flushed and closed;
// gives its path, or removes it on failure. With `settle_beside`, the bytes
// from `held_from` on are written once it has returned.
std::expected<std::filesystem::path, OsError> write_temporary(const std::filesystem::path& temporary,
                                                              std::span<const std::span<const std::uint8_t>> pieces,
                                                              int flags, std::size_t held_from = 0,
                                                              const SettleBeside* settle_beside = nullptr) {
  const std::string shown = temporary.string();
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666));
  if (!fd) return std::unexpected(OsError::last("create " + shown));

  // Callers build the OsError before this runs, so closing and unlinking cannot overwrite the
  // errno it took.
  auto fail = [&](OsError error) -> std::unexpected<OsError> {
    fd.reset();
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };
  if (settle_beside != nullptr) {
    const SplitPieces split = split_pieces(pieces, held_from);
    // Starts as success, so settle_beside must have run the function it is given before it
    // returns; the tail is written at the position the head has reached.
    std::expected<void, OsError> head;
    auto write_head = [&] { head = write_all(fd.get(), split.head, shown); };
    (*settle_beside)(write_head);
    if (!head) return fail(head.error());
    if (auto written = write_all(fd.get(), split.tail, shown); !written) return fail(written.error());
  } else if (auto written = write_all(fd.get(), pieces, shown); !written) {
    return fail(written.error());
  }
  // Comes before the rename, so that after a crash the target's name does not stand for data that
  // was never flushed.
  if (::fsync(fd.get()) != 0) return fail(OsError::last("flush " + shown));
  // Closed by hand because close can report a write error that would otherwise be lost.
  if (int code = fd.close(); code != 0) return fail(OsError{"close " + shown, code});
  return temporary;
}

std::expected<void, OsError> rename_into_place(const std::filesystem::path& path,
                                               std::span<const std::span<const std::uint8_t>> pieces,
                                               const std::filesystem::path& temporary_path, int flags,
                                               std::size_t held_from = 0,
                                               const SettleBeside* settle_beside = nullptr) {
  // An interrupted run removes the temporary file it was writing.
  const interrupt::TrackedFile tracked(temporary_path);
  auto temporary = write_temporary(temporary_path, pieces, flags, held_from, settle_beside);
  if (!temporary) return std::unexpected(std::move(temporary.error()));
  if (::rename(temporary->c_str(), path.c_str()) != 0) {
    // Takes errno before unlink can change it.
    OsError error = OsError::last("rename " + temporary->string());
    ::unlink(temporary->c_str());
    return std::unexpected(std::move(error));
  }
  return {};
}

}  // namespace

std::expected<void, OsError> write_file_atomic(const std::filesystem::path& path,
                                               std::span<const std::span<const std::uint8_t>> pieces) {
  auto written = rename_into_place(path, pieces, temporary_sibling(path), O_EXCL);
  if (written) remove_stale_siblings_once(path);
  return written;
}

std::expected<void, OsError> write_file_atomic(const std::filesystem::path& path,
                                               std::span<const std::span<const std::uint8_t>> pieces,
                                               std::size_t held_from, SettleBeside settle_beside) {
  auto written = rename_into_place(path, pieces, temporary_sibling(path), O_EXCL, held_from, &settle_beside);
  if (written) remove_stale_siblings_once(path);
  return written;
}

std::expected<void, OsError> write_file_atomic(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes) {
  return write_file_atomic(path, std::span<const std::span<const std::uint8_t>>(&bytes, 1));
}

// The caller picks the temporary name, so a leftover of that name is truncated rather than
// refused, and no scan for stale siblings follows. Two writers must not use the same name at the
// same time.
std::expected<void, OsError> write_file_atomic(const std::filesystem::path& path, std::string_view text,
                                               const std::filesystem::path& temporary) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return rename_into_place(path, std::span<const std::span<const std::uint8_t>>(&bytes, 1), temporary, O_TRUNC);
}

// Gives true when the file was created, false when the name was already taken, whose contents then
// stay untouched, and an error otherwise.
std::expected<bool, OsError> create_file_atomic(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path sibling = temporary_sibling(path);
  const interrupt::TrackedFile tracked(sibling);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto temporary = write_temporary(sibling, std::span<const std::span<const std::uint8_t>>(&bytes, 1), O_EXCL);
  if (!temporary) return std::unexpected(std::move(temporary.error()));
  // A hard link gives the complete file its name only if the name is free.
  const int linked = ::link(temporary->c_str(), path.c_str());
  // Saved because unlink and the directory scan below may set errno.
  const int code = errno;
  ::unlink(temporary->c_str());
  remove_stale_siblings_once(path);
  if (linked == 0) return true;
  if (code == EEXIST) return false;
  return std::unexpected(OsError{"link " + path.string(), code});
}

std::expected<void, OsError> write_file_atomic(const std::filesystem::path& path, std::string_view text) {
  return write_file_atomic(
      path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Removes files named with the prefix, a process id and then the end or a dot, if that process is
// gone; k.gp.tmp.4711.0 is tried as process 4711. Gives the number removed, 0 when the directory
// cannot be opened.
std::size_t remove_stale_temporaries(const std::filesystem::path& directory, std::string_view prefix) {
  std::size_t removed = 0;
  std::error_code error;
  std::filesystem::directory_iterator entries(directory, error);
  if (error) return 0;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    pid_t pid = 0;
    const auto [end, code] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // from_chars accepts a minus sign, and kill takes 0 and negative numbers as groups of
    // processes, so these must not get through.
    if (code != std::errc() || pid <= 0 || end == rest.data()) continue;
    if (end != rest.data() + rest.size() && *end != '.') continue;
    // Only a process that is gone is known not to be writing it still.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    if (std::filesystem::remove(entry.path(), ignored)) ++removed;
  }
  return removed;
}

}  // namespace support
