#include "support/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "support/interrupt.h"
#include "support/unique_fd.h"

namespace support {

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports an error; never retry.
  return ::close(fd) == 0 ? 0 : errno;
}

namespace {

std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  static std::atomic<std::uint64_t> counter{0};
  std::string name = path.filename().string();
  name += fmt::format(".tmp.{}.{}", ::getpid(), counter.fetch_add(1, std::memory_order_relaxed));
  return path.parent_path() / name;
}

std::expected<void, OsError> write_all(int fd, std::span<const std::uint8_t> bytes, const std::string& what) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::last("write " + what));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes the bytes to a fresh sibling temporary file, flushed and closed;
// gives its path, or removes it on failure.
std::expected<std::filesystem::path, OsError> write_temporary(const std::filesystem::path& temporary,
                                                              std::span<const std::uint8_t> bytes, int flags) {
  const std::string shown = temporary.string();
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666));
  if (!fd) return std::unexpected(OsError::last("create " + shown));

  auto fail = [&](OsError error) -> std::unexpected<OsError> {
    fd.reset();
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto written = write_all(fd.get(), bytes, shown); !written) return fail(written.error());
  if (::fsync(fd.get()) != 0) return fail(OsError::last("flush " + shown));
  if (int code = fd.close(); code != 0) return fail(OsError{"close " + shown, code});
  return temporary;
}

std::expected<void, OsError> rename_into_place(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes,
                                               const std::filesystem::path& temporary_path, int flags) {
  // An interrupted run removes the temporary file it was writing.
  const interrupt::TrackedFile tracked(temporary_path);
  auto temporary = write_temporary(temporary_path, bytes, flags);
  if (!temporary) return std::unexpected(std::move(temporary.error()));
  if (::rename(temporary->c_str(), path.c_str()) != 0) {
    OsError error = OsError::last("rename " + temporary->string());
    ::unlink(temporary->c_str());
    return std::unexpected(std::move(error));
  }
  return {};
}

}  // namespace

std::expected<void, OsError> write_file_atomic(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes) {
  return rename_into_place(path, bytes, temporary_sibling(path), O_EXCL);
}

std::expected<void, OsError> write_file_atomic(const std::filesystem::path& path, std::string_view text,
                                               const std::filesystem::path& temporary) {
  return rename_into_place(
      path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
      temporary, O_TRUNC);
}

std::expected<bool, OsError> create_file_atomic(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path sibling = temporary_sibling(path);
  const interrupt::TrackedFile tracked(sibling);
  auto temporary = write_temporary(
      sibling,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), O_EXCL);
  if (!temporary) return std::unexpected(std::move(temporary.error()));
  // A hard link gives the complete file its name only if the name is free.
  const int linked = ::link(temporary->c_str(), path.c_str());
  const int code = errno;
  ::unlink(temporary->c_str());
  if (linked == 0) return true;
  if (code == EEXIST) return false;
  return std::unexpected(OsError{"link " + path.string(), code});
}

std::expected<void, OsError> write_file_atomic(const std::filesystem::path& path, std::string_view text) {
  return write_file_atomic(
      path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace support
