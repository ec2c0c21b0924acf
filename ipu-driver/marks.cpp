// Implements ipu-driver/device.h.
// The mark registers through which host and device hand work to each other.
#include <algorithm>

#include "ipu-driver/device.h"
#include "ipu-driver/requests.h"
#include "support/log.h"

namespace ipu_driver {

namespace {

using namespace std::chrono_literals;

// The pause between two reads in wait_mark, so a new mark may be noticed about this much late.
// wait_mark_poll gets its pause from the caller instead.
constexpr std::chrono::nanoseconds kMarkPollInterval = 100us;

// A mark is 16 bits wide: 65535 passes, 65536 is refused. The waits below compare the low half of
// a register, so a wider value could never be matched.
std::expected<void, DriverError> check_mark(std::uint32_t value) {
  if (value > 0xFFFF) return std::unexpected(DriverError::invalid("HSP mark out of range"));
  return {};
}

std::string register_text(std::uint32_t reg) { return fmt::format("0x{:x}", reg); }

void log_waiting(std::uint32_t reg, std::uint32_t expected, std::chrono::nanoseconds timeout) {
  // Whole milliseconds of the time-out (seconds * 1000 + nanoseconds / 1,000,000).
  const std::uint64_t timeout_ms =
      static_cast<std::uint64_t>(std::max(timeout, std::chrono::nanoseconds::zero()).count()) / 1'000'000;
  KORVEL_EVENT(Trace, "ipu_driver", "waiting for HSP mark", {"register", register_text(reg)}, {"expected", expected},
               {"timeout_ms", timeout_ms});
}

DriverError timed_out(std::uint32_t reg, std::uint32_t expected, std::uint32_t observed) {
  return DriverError::timeout(fmt::format("HSP register 0x{:x}: expected {}, observed {}", reg, expected, observed));
}

}  // namespace

// The value is checked before the register is touched. The read after the write drops its result;
// reading from a PCI device makes an earlier posted write arrive first, so the mark is out before
// the caller goes on.
std::expected<void, DriverError> Device::set_mark(std::uint32_t value) {
  if (auto r = check_mark(value); !r) return r;
  write32(kMarkLoader, value);
  (void)read32(kMarkLoader);
  return {};
}

std::expected<void, DriverError> Device::write_sync_mark(std::uint32_t reg, std::uint32_t value) {
  if (auto r = check_mark(value); !r) return r;
  // Just the two mark registers are accepted, so this call cannot change another register by
  // mistake; a refusal leaves the device untouched.
  if (reg != kMarkLoader && reg != kMarkHost) {
    return std::unexpected(
        DriverError::invalid(fmt::format("0x{:x} is not an HSP synchronization control register", reg)));
  }
  write32(reg, value);
  (void)read32(reg);
  return {};
}

std::expected<void, DriverError> Device::wait_mark(std::uint32_t reg, std::uint32_t expected,
                                                   std::chrono::nanoseconds timeout) {
  log_waiting(reg, expected, timeout);
  const auto deadline = now() + timeout;
  // One check before the loop is enough, since the offset does not change and the loop reads with
  // the plain read32.
  if (auto r = check_config_offset(reg); !r) return r;
  for (;;) {
    // Just the low half carries the mark: 0xFFFF0007 is observed as 7.
    const std::uint32_t observed = read32(reg) & 0xFFFF;
    if (observed == expected) {
      KORVEL_EVENT(Trace, "ipu_driver", "observed HSP mark", {"register", register_text(reg)}, {"observed", observed});
      return {};
    }
    // The deadline is looked at after a read, so a mark that is already there succeeds even with a
    // zero time-out.
    if (now() >= deadline) return std::unexpected(timed_out(reg, expected, observed));
    sleep_for(kMarkPollInterval);
  }
}

std::expected<void, DriverError> Device::wait_mark_poll(std::uint32_t reg, std::uint32_t expected,
                                                        std::chrono::nanoseconds timeout,
                                                        std::chrono::nanoseconds interval,
                                                        const DevicePollCallback& callback) {
  log_waiting(reg, expected, timeout);
  const auto deadline = now() + timeout;
  // The callback gets a shared pointer to this device, so the device must already be owned by one;
  // otherwise shared_from_this throws.
  const std::shared_ptr<Device> self = shared_from_this();
  for (;;) {
    auto value = read_config(reg);
    if (!value) return std::unexpected(std::move(value.error()));
    const std::uint32_t observed = *value & 0xFFFF;
    if (observed == expected) {
      KORVEL_EVENT(Trace, "ipu_driver", "observed HSP mark", {"register", register_text(reg)}, {"observed", observed});
      return {};
    }
    // Runs after every read that does not match and before the deadline check, so at least once
    // even with a zero time-out. Its error ends the wait and is returned as it is. Its running
    // time counts against the time-out but is not cut short.
    if (auto r = callback(self); !r) return r;
    if (now() >= deadline) return std::unexpected(timed_out(reg, expected, observed));
    if (interval > std::chrono::nanoseconds::zero()) sleep_for(interval);
  }
}

}  // namespace ipu_driver
