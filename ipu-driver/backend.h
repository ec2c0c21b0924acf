#pragma once
// The one seam between the driver and a device: the real device node or a
// simulated card. Everything above it (`Device` and what is built on it)
// reaches the device only through these calls and never knows which backend
// it holds.
#include <chrono>
#include <cstdint>

namespace ipu_driver {

class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;

  // One 32-bit access of the configuration-space word at `offset` (checked
  // by the caller: 4-aligned, below 0x80000).
  virtual std::uint32_t read32(std::uint32_t offset) = 0;
  virtual void write32(std::uint32_t offset, std::uint32_t value) = 0;
  // One control request: `argument` is an integer or the address of a
  // record in this process. 0 on success, else the error number it left.
  virtual int control(std::uint32_t request, std::uint64_t argument) = 0;
  // The monotonic clock, and a sleep measured on it.
  virtual std::chrono::nanoseconds now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

}  // namespace ipu_driver
