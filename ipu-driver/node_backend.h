#pragma once
// The real device: the IPU device node, its configuration space mapped into
// the process and its control requests.
#include <expected>
#include <memory>
#include <string>

#include "ipu-driver/backend.h"
#include "ipu-driver/error.h"

namespace ipu_driver {

class NodeBackend final : public DeviceBackend {
 public:
  // Opens `path` read-write and maps its 0x80000-byte configuration space.
  static std::expected<std::unique_ptr<DeviceBackend>, DriverError> open(const std::string& path);
  ~NodeBackend() override;

  std::uint32_t read32(std::uint32_t offset) override;
  void write32(std::uint32_t offset, std::uint32_t value) override;
  int control(std::uint32_t request, std::uint64_t argument) override;
  std::chrono::nanoseconds now() override;
  void sleep_for(std::chrono::nanoseconds duration) override;

 private:
  NodeBackend(int fd, void* space) : fd_(fd), space_(static_cast<volatile std::uint32_t*>(space)) {}
  int fd_;
  volatile std::uint32_t* space_;
};

}  // namespace ipu_driver
