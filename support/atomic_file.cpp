#include "support/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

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

}  // namespace

std::expected<void, OsError> write_file_atomic(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes) {
  const std::filesystem::path temporary = temporary_sibling(path);
  const std::string shown = temporary.string();
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(OsError::last("create " + shown));

  auto fail = [&](OsError error) -> std::expected<void, OsError> {
    fd.reset();
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto written = write_all(fd.get(), bytes, shown); !written) return fail(written.error());
  if (::fsync(fd.get()) != 0) return fail(OsError::last("flush " + shown));
  if (int code = fd.close(); code != 0) return fail(OsError{"close " + shown, code});
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(OsError::last("rename " + shown));
  return {};
}

std::expected<void, OsError> write_file_atomic(const std::filesystem::path& path, std::string_view text) {
  return write_file_atomic(
      path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace support
