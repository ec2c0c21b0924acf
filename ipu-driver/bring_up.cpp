// Implements ipu-driver/device.h.
// Bringing the device into a known state: the reset sequence and the replay
// of a captured configuration image.
#include <array>
#include <cstring>

#include "ipu-driver/configuration_image.h"
#include "ipu-driver/device.h"
#include "ipu-driver/requests.h"
#include "support/log.h"

namespace ipu_driver {

namespace {


// Builds the value byte by byte, so neither host byte order nor the alignment of `p` matters:
// bytes 01 02 00 00 give 0x201.
std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

// Runs the requests in a fixed order, with the reset between stopping and restarting monitoring.
// The first failure returns at once and the remaining requests are not sent.
std::expected<void, DriverError> Device::initialize() {
  KORVEL_EVENT(Info, "ipu_driver", "initializing IPU device");
  if (auto r = control(kStopMonitoring, 0, "stop monitoring"); !r) return r;

  std::array<std::uint32_t, 5> request{kIcuResetRequestWord, 0, 0, 0, 0};
  std::array<std::uint32_t, 5> response{};
  // The record holds the two arrays' addresses as integers, so both arrays must stay alive until
  // the control call returns.
  IcuMailboxRecord record{reinterpret_cast<std::uintptr_t>(request.data()),
                          reinterpret_cast<std::uintptr_t>(response.data())};
  if (auto r = control(kIcuMailboxTransaction, reinterpret_cast<std::uintptr_t>(&record), "ICU mailbox transaction");
      !r) {
    return r;
  }
  // Only the upper halves of the request and response words have to agree; the lower 16 bits of
  // the response are ignored.
  if ((response[0] >> 16) != (kIcuResetRequestWord >> 16)) {
    return std::unexpected(DriverError::invalid("unexpected ICU reset response"));
  }

  if (auto r = control(kStartMonitoring, 0, "start monitoring"); !r) return r;
  if (auto r = control(kAccumulateErrors, 0, "accumulate errors"); !r) return r;
  if (auto r = control(kNotifyReset, 0, "notify reset"); !r) return r;
  std::uint32_t secondary_id = 0;
  if (auto r = control(kSetSecondaryIpuId, reinterpret_cast<std::uintptr_t>(&secondary_id), "set secondary IPU ID");
      !r) {
    return r;
  }
  KORVEL_EVENT(Info, "ipu_driver", "IPU device initialized");
  return {};
}

// The header and total size are checked before any register is touched. Offsets are checked only
// as they are reached, so a bad one in a later pair returns with the earlier writes already made.
std::expected<void, DriverError> Device::replay_configuration(std::span<const std::uint8_t> image) {
  auto checked = configuration_write_count(image);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const std::uint32_t count = *checked;
  KORVEL_EVENT(Info, "ipu_driver", "replaying device configuration", {"register_writes", std::uint64_t{count}});

  std::uint64_t skipped = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Pairs start after the 12-byte header and take 8 bytes each: pair 2 has its offset at byte 28
    // and its value at byte 32.
    const std::uint32_t offset = load_u32(image.data() + 12 + 8 * std::size_t{i});
    const std::uint32_t value = load_u32(image.data() + 16 + 8 * std::size_t{i});
    // Captured host-device protocol writes would hand the device work that
    // belongs to another session.
    if (offset == kMarkLoader || offset == kMarkHost) {
      ++skipped;
      continue;
    }
    if (auto r = check_config_offset(offset); !r) return r;
    // Each write is followed by a read whose value is dropped, so the next pair is written only
    // after that read has returned.
    write32(offset, value);
    (void)read32(kDeviceControl);
  }

  // The loop above left both marks untouched, so they are zeroed here and read back. Only the low
  // 16 bits must be zero.
  for (std::uint32_t mark : {kMarkLoader, kMarkHost}) {
    write32(mark, 0);
    const std::uint32_t observed = read32(mark) & 0xffff;
    if (observed != 0) {
      return std::unexpected(
          DriverError::invalid(fmt::format("HSP register 0x{:x} did not clear: observed {}", mark, observed)));
    }
  }
  KORVEL_EVENT(Debug, "ipu_driver", "discarded captured HSP protocol writes", {"skipped_host_sync_writes", skipped});
  return {};
}

}  // namespace ipu_driver
