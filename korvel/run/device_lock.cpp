/*
 * Takes an exclusive flock on a file, first without blocking and then, if another holder has it,
 * with a blocking call after telling the user. The returned descriptor carries the lock, so the
 * caller must keep it alive for as long as it uses the device.
 */
#include "korvel/run/device_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "korvel/run/progress_notice.h"
#include "support/log.h"

namespace korvel::run {

std::expected<std::optional<support::UniqueFd>, RunError> lock_device(
    const std::optional<std::filesystem::path>& lock_path) {
  // An empty optional is success without a lock, distinct from the error side.
  if (!lock_path) return std::optional<support::UniqueFd>();
  const std::string path = lock_path->string();
  // O_CLOEXEC matters because a flock belongs to the open file description: a program started
  // through exec with an inherited descriptor would keep the lock held.
  support::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd)
    return std::unexpected(
        RunError::context(fmt::format("open device lock {}", path), RunError::Os{support::OsError::last("")}));
  KORVEL_EVENT(Info, "mirradine_test", "waiting for hardware ownership", {"path", path});
  int locked = 0;
  do {
    // LOCK_NB turns contention into EWOULDBLOCK; a signal (EINTR) just repeats the attempt.
    locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0 && errno == EWOULDBLOCK) {
    // Another run holds the device: say so, or the wait looks like a hang.
    progress::notice(fmt::format("waiting for the device lock {} (another run holds it)", path));
    do {
      locked = ::flock(fd.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
  }
  if (locked != 0) {
    auto error = RunError::context("acquire hardware ownership", RunError::Os{support::OsError::last("")});
    return std::unexpected(std::move(error));  // the descriptor closes here
  }
  KORVEL_EVENT(Info, "mirradine_test", "acquired hardware ownership", {"path", path});
  return std::optional<support::UniqueFd>(std::move(fd));
}

}  // namespace korvel::run
