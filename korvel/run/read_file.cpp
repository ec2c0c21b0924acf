/*
 * Reads a whole file into memory through a descriptor that closes itself on return. Both entry
 * points share one loop and differ only in the verb that a failed open reports.
 */
#include "korvel/run/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "support/unique_fd.h"

namespace korvel::run {

namespace {

std::expected<std::vector<std::uint8_t>, RunError> read_whole(const std::filesystem::path& path,
                                                              const char* open_verb) {
  const auto failed = [&](const char* verb) {
    return std::unexpected(
        RunError::context(fmt::format("{} {}", verb, path.string()), RunError::Os{support::OsError::last("")}));
  };
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failed(open_verb);
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal arrived before any byte was read, so the same call can simply be repeated.
      if (errno == EINTR) continue;
      return failed("read");
    }
    if (n == 0) break;
    // Only n bytes of the buffer are fresh: 10000 bytes may arrive as 8192, then 1808, then the 0
    // that ends the loop.
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, RunError> read_bytes(const std::filesystem::path& path) {
  return read_whole(path, "read");
}

std::expected<std::vector<std::uint8_t>, RunError> open_and_read_bytes(const std::filesystem::path& path) {
  return read_whole(path, "open");
}

}  // namespace korvel::run
