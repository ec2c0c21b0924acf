/*
 * Opens a device over a backend and carries register accesses, control requests and clock calls to
 * it. Opening makes the backend, then attaches the IPU, then sets its id, and hands out the device
 * only if all three succeed. Public register accesses pass the offset check before the unchecked
 * ones run, and backend error numbers become `DriverError` values in `control`.
 */
#include "ipu-driver/device.h"

#include <pthread.h>
#include <signal.h>

#include "ipu-driver/node_backend.h"
#include "ipu-driver/requests.h"
#include "support/log.h"

namespace ipu_driver {

// Takes 64 bits, so a wider offset is refused rather than truncated into range.
std::expected<void, DriverError> check_config_offset(std::uint64_t offset) {
  if (offset % 4 != 0 || offset > kMaxConfigOffset) {
    return std::unexpected(DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset)));
  }
  return {};
}

std::expected<std::shared_ptr<Device>, DriverError> Device::open(std::string_view path) {
  return open_with(path, &NodeBackend::open);
}

std::expected<std::shared_ptr<Device>, DriverError> Device::open_with(std::string_view path,
                                                                      const BackendFactory& make) {
  KORVEL_EVENT(Info, "ipu_driver", "opening IPU device", {"path", path});
  // A C string ends at its first NUL, so such a path could name a different node than the one
  // given.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(DriverError::invalid("NUL in path"));
  auto backend = make(std::string(path));
  if (!backend) return std::unexpected(std::move(backend.error()));
  // The constructor is private, which rules out `std::make_shared`; `new` works here because this
  // is a member.
  std::shared_ptr<Device> device(new Device(std::move(*backend)));
  // On failure the device goes with this scope: the space is unmapped and
  // the descriptor closed after the error was taken.
  if (auto r = device->control(kAttachIpu, 0, "attach IPU"); !r) return std::unexpected(std::move(r.error()));
  if (auto r = device->control(kSetIpuId, 0, "set IPU ID"); !r) return std::unexpected(std::move(r.error()));
  KORVEL_EVENT(Info, "ipu_driver", "IPU device attached", {"path", path});
  return device;
}

std::expected<std::uint32_t, DriverError> Device::read_config(std::uint32_t offset) {
  if (auto r = check_config_offset(offset); !r) return std::unexpected(std::move(r.error()));
  return read32(offset);
}

std::expected<void, DriverError> Device::write_config(std::uint32_t offset, std::uint32_t value) {
  if (auto r = check_config_offset(offset); !r) return r;
  write32(offset, value);
  return {};
}

std::expected<void, DriverError> Device::attach_buffer(std::uint32_t id, const void* start, std::uint64_t length) {
  // The record's length field has 32 bits: a length of exactly 4 GiB would be cast to 0.
  if (length >= (std::uint64_t{1} << 32)) return std::unexpected(DriverError::invalid("host buffer too large"));
  if (length == 0) return std::unexpected(DriverError::invalid("empty host buffer"));
  // The record lives on this stack frame and is passed by address, so it is valid only during the
  // control call.
  AttachBufferRecord record{id, static_cast<std::uint32_t>(length), reinterpret_cast<std::uintptr_t>(start)};
  return control(kAttachHostBuffer, reinterpret_cast<std::uintptr_t>(&record), "attach host buffer");
}

std::expected<void, DriverError> Device::control(std::uint32_t request, std::uint64_t argument,
                                                 std::string_view operation) {
  int code = backend_->control(request, argument);
  if (code != 0) return std::unexpected(DriverError::io(std::string(operation), code));
  return {};
}

void Device::control_ignoring_result(std::uint32_t request, std::uint64_t argument) {
  (void)backend_->control(request, argument);
}

std::chrono::nanoseconds Device::now() { return backend_->now(); }

void Device::sleep_for(std::chrono::nanoseconds duration) { backend_->sleep_for(duration); }

// Changes the mask of the calling thread only; threads it creates afterwards inherit the mask.
// SIGKILL and SIGSTOP cannot be blocked.
std::expected<void, DriverError> block_device_interrupt_signals() {
  sigset_t all;
  if (::sigfillset(&all) != 0) return std::unexpected(DriverError::last_os_error("block device interrupt signals"));
  // `pthread_sigmask` returns its error number instead of setting `errno`, hence `io` with the
  // code here and `last_os_error` above.
  if (int code = ::pthread_sigmask(SIG_BLOCK, &all, nullptr); code != 0) {
    return std::unexpected(DriverError::io("block device interrupt signals", code));
  }
  return {};
}

}  // namespace ipu_driver
