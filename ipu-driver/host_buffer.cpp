/*
 * Maps host memory for the device and undoes buffer attachments in reverse order. A null start
 * marks a HostBuffer that owns nothing, so a moved-from one is not unmapped twice. An attachment
 * must be cleared while the memory behind its id is still mapped.
 */
#include "ipu-driver/host_buffer.h"

#include <sys/mman.h>

#include <utility>

#include "ipu-driver/requests.h"

namespace ipu_driver {

std::expected<HostBuffer, DriverError> HostBuffer::create(std::size_t length) {
  // mmap rejects a length of 0, so ask for at least one byte.
  void* start = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  // Anonymous pages come zeroed (and here already populated): clearing them
  // again would only touch every page once more.
  if (start == MAP_FAILED) return std::unexpected(DriverError::last_os_error("allocate pinned host buffer"));
  return HostBuffer(static_cast<std::uint8_t*>(start), length);
}

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : start_(std::exchange(other.start_, nullptr)), length_(std::exchange(other.length_, 0)) {}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
  if (this != &other) {
    if (start_ != nullptr) ::munmap(start_, length_);
    start_ = std::exchange(other.start_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

HostBuffer::~HostBuffer() {
  if (start_ != nullptr) ::munmap(start_, length_);
}

BufferAttachments& BufferAttachments::operator=(BufferAttachments&& other) noexcept {
  if (this != &other) {
    // The old ids belong to the old device, so they are detached before device_ is replaced.
    clear();
    device_ = std::move(other.device_);
    ids_ = std::move(other.ids_);
  }
  return *this;
}

void BufferAttachments::clear() {
  // A moved-from record has a null device_ and detaches nothing.
  if (device_ != nullptr) {
    for (auto id = ids_.rbegin(); id != ids_.rend(); ++id) device_->control_ignoring_result(kDetachHostBuffer, *id);
  }
  ids_.clear();
}

}  // namespace ipu_driver
