#include "support/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

namespace support {

std::expected<void, OsError> write_file_atomic(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes) {
  // The process id keeps concurrent writers of one target apart.
  std::filesystem::path temporary = path;
  temporary += fmt::format(".tmp-{}", ::getpid());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(OsError::last("create " + temporary.string()));
  auto fail = [&](std::string operation) {
    OsError error = OsError::last(std::move(operation));
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write " + temporary.string());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("flush " + temporary.string());
  if (::close(fd) != 0) {
    OsError error = OsError::last("close " + temporary.string());
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    OsError error = OsError::last("rename " + temporary.string());
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  return {};
}

std::expected<void, OsError> write_file_atomic(const std::filesystem::path& path, std::string_view text) {
  return write_file_atomic(
      path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace support
