/*
 * Gives the driver its access to a real device node. Opening maps the configuration space, and
 * from then on register reads and writes are plain memory accesses, while control requests go
 * through ioctl on the same descriptor. The object owns both the descriptor and the mapping and
 * gives them up together when destroyed.
 */
#include "ipu-driver/node_backend.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "ipu-driver/requests.h"

namespace ipu_driver {

std::expected<std::unique_ptr<DeviceBackend>, DriverError> NodeBackend::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(DriverError::last_os_error("open IPU device"));
  void* space = ::mmap(nullptr, kConfigSpaceBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (space == MAP_FAILED) {
    // The error is captured before the close, which may overwrite errno.
    DriverError error = DriverError::last_os_error("map configuration BAR");
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  return std::unique_ptr<DeviceBackend>(new NodeBackend(fd, space));
}

NodeBackend::~NodeBackend() {
  // Failures of either call are of no use to anyone at this point.
  ::munmap(const_cast<std::uint32_t*>(space_), kConfigSpaceBytes);
  ::close(fd_);
}

// Offsets are in bytes, the mapping is indexed in words: 0x302C is word 0xC0B. Nothing is checked
// here, so callers must pass an aligned offset within the space.
std::uint32_t NodeBackend::read32(std::uint32_t offset) { return space_[offset / 4]; }

void NodeBackend::write32(std::uint32_t offset, std::uint32_t value) { space_[offset / 4] = value; }

int NodeBackend::control(std::uint32_t request, std::uint64_t argument) {
  // Cleared so that an old error number is not taken for this call's.
  errno = 0;
  int result = ::ioctl(fd_, static_cast<unsigned long>(request), static_cast<unsigned long>(argument));
  if (result == 0) return 0;
  // A nonzero result is a failure even when the call set no error number.
  return errno != 0 ? errno : EIO;
}

std::chrono::nanoseconds NodeBackend::now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void NodeBackend::sleep_for(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return;
  timespec request{static_cast<time_t>(duration.count() / 1'000'000'000),
                   static_cast<long>(duration.count() % 1'000'000'000)};
  timespec remaining{};
  while (::nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

}  // namespace ipu_driver
