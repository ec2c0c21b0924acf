#pragma once
// Running a loaded package's host calls: one pinned arena holding every host
// page, the start handshake, and for each call its command word and device
// phases, acknowledged through mark register 0x3030.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ipu-driver/device.h"
#include "ipu-driver/host_buffer.h"
#include "ipu-driver/host_staging.h"
#include "ipu-package/application.h"

namespace ipu_driver {

class HostSession {
 public:
  static std::expected<HostSession, DriverError> make(std::shared_ptr<Device> device,
                                                      ipu_package::HostExchange exchange);
  HostSession(HostSession&&) noexcept = default;
  HostSession& operator=(HostSession&&) noexcept = default;

  // The start handshake and the attachment of the pages.
  std::expected<void, DriverError> start();

  // Runs the call's phases; the returned call goes to `collect` or `finish`.
  std::expected<ipu_package::HostCall, DriverError> invoke_streaming_deferred(std::string_view name,
                                                                              std::span<const std::uint8_t> input);
  // The same, running `callback` while each phase waits for the device.
  std::expected<ipu_package::HostCall, DriverError> invoke_streaming_deferred_with_poll(
      std::string_view name, std::span<const std::uint8_t> input, const DevicePollCallback& callback);
  // The call's output bytes, without a last acknowledgement.
  std::expected<HostBytes, DriverError> collect(const ipu_package::HostCall& call);
  // The last acknowledgement where the call needs one, then `collect`.
  std::expected<HostBytes, DriverError> finish(const ipu_package::HostCall& call);

  const HostPageRanges& page_ranges() const { return page_ranges_; }
  std::span<const std::uint8_t> arena() const { return page_arena_.bytes(); }
  const std::vector<std::uint32_t>& attached() const { return attachments_.ids(); }

 private:
  HostSession(std::shared_ptr<Device> device, ipu_package::HostExchange exchange, HostBuffer arena,
              HostPageRanges ranges)
      : device_(std::move(device)),
        page_arena_(std::move(arena)),
        attachments_(device_),
        exchange_(std::move(exchange)),
        page_ranges_(std::move(ranges)) {}

  std::expected<void, DriverError> attach();
  std::expected<ipu_package::HostCall, DriverError> resolve_call(std::string_view name) const;
  std::expected<void, DriverError> write_command(const ipu_package::HostCall& call);
  void acknowledge_device();
  std::expected<void, DriverError> phase_wait(const DevicePollCallback* callback);
  std::expected<ipu_package::HostCall, DriverError> invoke(std::string_view name, std::span<const std::uint8_t> input,
                                                           const DevicePollCallback* callback);

  // Released in reverse order: the exchange, then the attachments (detached
  // last first), and only then the arena, so the device never keeps a buffer
  // whose memory is gone.
  std::shared_ptr<Device> device_;
  HostBuffer page_arena_;
  BufferAttachments attachments_;
  ipu_package::HostExchange exchange_;
  HostPageRanges page_ranges_;
  std::optional<HostCapture> capture_;
  std::chrono::nanoseconds poll_interval_ = std::chrono::microseconds(100);
};

}  // namespace ipu_driver
