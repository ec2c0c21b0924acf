/*
 * Lays all host pages out in one arena, attaches them to the device and runs host calls over them.
 * A session is made, then started, and only then invoked; the call that invoke returns is passed
 * to collect or finish for its output. Data moves only while the host mark reads 0: the host waits
 * for that, touches the pages, then writes 1 to hand over. Output captured during the phases is
 * kept in capture_, and collect copies whatever slices are still left in the arena.
 */
#include "ipu-driver/host_session.h"

#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <limits>

#include "ipu-driver/requests.h"
#include "support/arith.h"
#include "support/log.h"

namespace ipu_driver {

namespace {

using namespace std::chrono_literals;
// The limit holds for one wait, not for a call: a call of 8 phases makes 16 waits in invoke, each
// with its own 10 seconds.
constexpr std::chrono::nanoseconds kPhaseTimeout = 10s;

// A zero-filled buffer for the call's output data.
std::expected<HostCapture, DriverError> fresh_capture(const ipu_package::HostCall& call) {
  // host_data_size saturates on overflow, so an absurd offset asks for an impossible size here;
  // the exception it raises becomes an `Invalid` error.
  try {
    return HostCapture{support::parallel::zeroed<std::uint8_t>(host_data_size(call.outputs)), 0};
  } catch (const std::exception&) {
    // Validation bounds each slice by its page but not its data offset.
    return std::unexpected(DriverError::invalid(fmt::format("host call {} output data is too large", call.name)));
  }
}

}  // namespace

std::expected<HostSession, DriverError> HostSession::make(std::shared_ptr<Device> device,
                                                          ipu_package::HostExchange exchange) {
  const long system_page = ::sysconf(_SC_PAGESIZE);
  // The mask used for rounding below is right only for a power of two.
  if (system_page <= 0 || !std::has_single_bit(static_cast<unsigned long>(system_page))) {
    return std::unexpected(DriverError::invalid("invalid host page size"));
  }
  const auto page_size = static_cast<std::uint64_t>(system_page);
  HostPageRanges ranges;
  std::uint64_t offset = 0;
  // Each page starts at the next system page boundary. With 4096-byte system pages, host pages of
  // 5000 and 100 bytes go to 0 and 8192: 5000 + 4095 = 9095, masked to 8192, and offset ends at
  // 8292.
  for (const auto& page : exchange.pages) {
    std::uint64_t rounded = 0;
    if (support::add_overflows(offset, page_size - 1, rounded)) {
      return std::unexpected(DriverError::invalid("host page arena is too large"));
    }
    rounded &= ~(page_size - 1);
    // The size is kept unrounded, so slice checks go by the page's own length. A repeated id would
    // replace the earlier range.
    ranges[page.id] = {rounded, page.size};
    if (support::add_overflows(rounded, page.size, offset)) {
      return std::unexpected(DriverError::invalid("host page arena is too large"));
    }
  }
  if (offset > std::numeric_limits<std::size_t>::max()) {
    return std::unexpected(DriverError::invalid("host page arena is too large"));
  }
  // An exchange without page bytes still gets one byte, since an empty mapping would fail.
  auto arena = HostBuffer::create(std::max<std::size_t>(offset, 1));
  if (!arena) return std::unexpected(std::move(arena.error()));
  return HostSession(std::move(device), std::move(exchange), std::move(*arena), std::move(ranges));
}

std::expected<void, DriverError> HostSession::start() {
  KORVEL_EVENT(Info, "ipu_driver", "starting host exchange session", {"startup_mark", exchange_.startup_mark});
  (void)device_->write_config(kHostTransferSetup, 0x800);
  // The pages are attached between two waits on the host mark: the first shows that the device is
  // ready for them, and the acknowledgement before the second tells it that they are in place.
  if (auto r = device_->write_sync_mark(kMarkLoader, 1); !r) return r;
  if (auto r = device_->wait_mark(kMarkHost, 0, kPhaseTimeout); !r) return r;
  if (auto r = attach(); !r) return r;
  acknowledge_device();
  if (auto r = device_->wait_mark(kMarkHost, 0, kPhaseTimeout); !r) return r;
  KORVEL_EVENT(Info, "ipu_driver", "host exchange session started");
  return {};
}

std::expected<void, DriverError> HostSession::attach() {
  KORVEL_EVENT(Info, "ipu_driver", "attaching host exchange pages", {"pages", exchange_.attached_pages.size()});
  // The old record must be emptied before new ids are attached. Otherwise the assignment at the
  // end would clear it then, and detach the same ids that were just attached.
  attachments_.clear();
  if (auto r = device_->control(kDetachAllHostBuffers, 0, "detach all host buffers"); !r) return r;
  BufferAttachments attached(device_);  // detaches what this step attached if it fails
  for (std::uint32_t id : exchange_.attached_pages) {
    auto range = page_ranges_.find(id);
    if (range == page_ranges_.end()) {
      return std::unexpected(DriverError::invalid(fmt::format("missing host page {}", id)));
    }
    (void)device_->write_config(kHostTransferSetup, 0x800);
    if (auto r = device_->attach_buffer(id, page_arena_.data() + range->second.offset, range->second.size); !r) {
      return r;
    }
    attached.record(id);
  }
  // The record is taken over only when every page is attached. After a failure attachments_ stays
  // empty, and invoke compares its count with the expected one.
  attachments_ = std::move(attached);
  return {};
}

std::expected<ipu_package::HostCall, DriverError> HostSession::resolve_call(std::string_view name) const {
  for (const auto& call : exchange_.calls) {
    // The call is returned as a copy, so the caller may hold it independently of the session; the
    // first match wins.
    if (call.name == name) return call;
  }
  return std::unexpected(DriverError::invalid(fmt::format("unknown host call {}", name)));
}

std::expected<void, DriverError> HostSession::write_command(const ipu_package::HostCall& call) {
  auto page = page_ranges_.find(exchange_.command_page);
  if (page == page_ranges_.end()) return std::unexpected(DriverError::invalid("missing command page"));
  std::uint8_t word[4];
  // The word is stored low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02
  // 01.
  for (int i = 0; i < 4; ++i) word[i] = static_cast<std::uint8_t>(call.command >> (8 * i));
  // Validation keeps the word inside the page.
  std::memcpy(page_arena_.data() + page->second.offset + exchange_.command_offset, word, sizeof word);
  // Keeps the command word ahead of the mark writes that follow.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return {};
}

void HostSession::acknowledge_device() { (void)device_->write_sync_mark(kMarkHost, 1); }

std::expected<void, DriverError> HostSession::phase_wait(const DevicePollCallback* callback) {
  // Stands in for a missing callback, so that both ways of invoking share one polling path.
  static const DevicePollCallback kNone = [](const std::shared_ptr<Device>&) -> std::expected<void, DriverError> {
    return {};
  };
  return device_->wait_mark_poll(kMarkHost, 0, kPhaseTimeout, poll_interval_, callback != nullptr ? *callback : kNone);
}

std::expected<ipu_package::HostCall, DriverError> HostSession::invoke_streaming_deferred(
    std::string_view name, std::span<const std::uint8_t> input) {
  return invoke(name, input, nullptr);
}

std::expected<ipu_package::HostCall, DriverError> HostSession::invoke_streaming_deferred_with_poll(
    std::string_view name, std::span<const std::uint8_t> input, const DevicePollCallback& callback) {
  return invoke(name, input, &callback);
}

std::expected<ipu_package::HostCall, DriverError> HostSession::invoke(std::string_view name,
                                                                      std::span<const std::uint8_t> input,
                                                                      const DevicePollCallback* callback) {
  if (attachments_.ids().size() != exchange_.attached_pages.size()) {
    return std::unexpected(DriverError::invalid("host session not attached"));
  }
  auto found = resolve_call(name);
  if (!found) return found;
  const ipu_package::HostCall& call = *found;
  // All checks come before the command word is written, so a refused call leaves the pages and the
  // earlier capture as they were.
  if (auto r = validate_input(call, input); !r) return std::unexpected(std::move(r.error()));
  // A package can pass validation with more phases than its batches fill;
  // the phase loop would then reach an output batch that does not exist.
  const std::uint64_t inputs = call.input_batch_ends.size();
  const std::uint64_t outputs = call.output_batch_ends.size();
  // An even phase 2k handles step k: the input batches, one step that moves nothing, then the
  // output batches. Two inputs and one output allow 2 * 3 + 2 = 8 phases; a ninth, phase 8, would
  // ask for output batch 1, which does not exist.
  if (call.phases > 2 * (inputs + outputs) + 2) {
    return std::unexpected(DriverError::invalid(
        fmt::format("host call {} has {} phases, more than its {} batches allow", call.name, call.phases,
                    inputs + outputs)));
  }
  auto capture = fresh_capture(call);
  if (!capture) return std::unexpected(std::move(capture.error()));
  // Replaces the capture of an earlier call, so output not collected by now is dropped.
  capture_ = std::move(*capture);
  if (auto r = write_command(call); !r) return std::unexpected(std::move(r.error()));
  KORVEL_EVENT(Info, "ipu_driver", "invoking host exchange call", {"call", call.name}, {"command", call.command},
               {"phases", call.phases});

  for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
    if (auto r = phase_wait(callback); !r) return std::unexpected(std::move(r.error()));
    if (phase % 2 == 0) {
      // With two input batches and one output batch, phases 0 and 2 copy inputs 0 and 1, phase 4
      // moves nothing, and phase 6 captures output 3 - 2 - 1 = 0. Odd phases only wait and
      // acknowledge.
      const std::size_t k = phase / 2;
      std::expected<void, DriverError> moved;
      if (k < inputs) {
        auto [first, last] = host_batch_range(call.input_batch_ends, k);
        moved = copy_input_slices(page_arena_.bytes(), page_ranges_,
                                  std::span(call.inputs).subspan(first, last - first), input);
      } else if (k > inputs) {
        auto [first, last] = host_batch_range(call.output_batch_ends, k - inputs - 1);
        moved = capture_output(page_arena_.bytes(), page_ranges_,
                               std::span(call.outputs).subspan(first, last - first), *capture_);
      }
      if (!moved) return std::unexpected(std::move(moved.error()));
      // The copied bytes must be in place before the acknowledgement lets the device go on.
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    acknowledge_device();
    // Waits until the device has answered this phase. Any error of this wait is reported as a
    // timeout naming the phase, while the wait at the top of the loop passes its error on
    // unchanged.
    if (auto r = phase_wait(callback); !r) {
      return std::unexpected(DriverError::timeout(
          fmt::format("host call {} phase {}/{}: {}", call.name, phase, call.phases, r.error().message())));
    }
  }
  return found;
}

std::expected<HostBytes, DriverError> HostSession::collect(const ipu_package::HostCall& call) {
  std::optional<HostCapture> held = std::move(capture_);
  // A moved-from optional still counts as holding a value, so the reset is what marks the capture
  // as taken. A second collect then copies all outputs from the arena again.
  capture_.reset();
  // A capture made for another call cannot hold this call's outputs: start afresh.
  if (!held || held->buffer.size() != host_data_size(call.outputs) || held->captured > call.outputs.size()) {
    auto fresh = fresh_capture(call);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    held = std::move(*fresh);
  }
  HostCapture& capture = *held;
  // Output batches that the phases did not reach are copied now; if 2 of 5 slices are in, the last
  // 3 follow.
  auto rest = std::span(call.outputs).subspan(capture.captured);
  if (auto r = capture_output(page_arena_.bytes(), page_ranges_, rest, capture); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return std::move(capture.buffer);
}

std::expected<HostBytes, DriverError> HostSession::finish(const ipu_package::HostCall& call) {
  // An odd phase count ends on an even phase index, the kind that moves data. With 3 phases and
  // some outputs there is one more acknowledgement and wait; with 4 phases, or no outputs, collect
  // runs at once.
  if (!call.outputs.empty() && call.phases % 2 == 1) {
    acknowledge_device();
    if (auto r = phase_wait(nullptr); !r) return std::unexpected(std::move(r.error()));
  }
  return collect(call);
}

}  // namespace ipu_driver
