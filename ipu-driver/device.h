#pragma once
// An open device: its configuration space, control requests and clock,
// reached through one `DeviceBackend`.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ipu-driver/backend.h"
#include "ipu-driver/error.h"

namespace ipu_driver {

class Device {
 public:
  // Makes the backend of the device node at `path` (a NUL-free string).
  using BackendFactory =
      std::function<std::expected<std::unique_ptr<DeviceBackend>, DriverError>(const std::string& path)>;

  // Opens the device node at `path`: open, map the configuration space,
  // attach the IPU and set its id. Everything acquired is released on failure.
  static std::expected<std::shared_ptr<Device>, DriverError> open(std::string_view path);
  // The same steps with the backend `make` returns for `path`.
  static std::expected<std::shared_ptr<Device>, DriverError> open_with(std::string_view path,
                                                                       const BackendFactory& make);

  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Checked 32-bit register accesses: 4-aligned offsets up to 0x7FFFC.
  std::expected<std::uint32_t, DriverError> read_config(std::uint32_t offset);
  std::expected<void, DriverError> write_config(std::uint32_t offset, std::uint32_t value);

  // Attaches host memory as buffer `id`; the caller records the id in its
  // `BufferAttachments` after success.
  std::expected<void, DriverError> attach_buffer(std::uint32_t id, const void* start, std::uint64_t length);

  // Stops monitoring, resets the IPU through the ICU mailbox and restarts monitoring.
  std::expected<void, DriverError> initialize();
  // Writes a captured "DUDIZU1" configuration image and leaves both mark registers clear.
  std::expected<void, DriverError> replay_configuration(std::span<const std::uint8_t> image);

  // One control request; a failure is `Io` with `operation`.
  std::expected<void, DriverError> control(std::uint32_t request, std::uint64_t argument, std::string_view operation);
  // One control request whose result nobody reads (detaching a buffer).
  void control_ignoring_result(std::uint32_t request, std::uint64_t argument);

  std::chrono::nanoseconds now();
  void sleep_for(std::chrono::nanoseconds duration);

 private:
  explicit Device(std::unique_ptr<DeviceBackend> backend) : backend_(std::move(backend)) {}

  // Unchecked accesses for offsets already known to be valid.
  std::uint32_t read32(std::uint32_t offset) { return backend_->read32(offset); }
  void write32(std::uint32_t offset, std::uint32_t value) { backend_->write32(offset, value); }

  std::unique_ptr<DeviceBackend> backend_;
};

// Checks a configuration offset: `Invalid` "configuration offset 0x{}" unless
// it is 4-aligned and at most 0x7FFFC.
std::expected<void, DriverError> check_config_offset(std::uint64_t offset);

// Blocks every signal on the calling thread, before the device is opened.
std::expected<void, DriverError> block_device_interrupt_signals();

}  // namespace ipu_driver
