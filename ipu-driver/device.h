#pragma once
// An open device: its configuration space, control requests and clock,
// reached through one `DeviceBackend`.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>
#include <span>
#include <string>
#include <string_view>

#include "ipu-driver/backend.h"
#include "ipu-driver/error.h"
#include "ipu-driver/tile_state.h"

namespace ipu_driver {

class Device;

// The caller's callback of a polling mark wait: run on the waiting thread
// after each read that misses the expected mark.
using DevicePollCallback = std::function<std::expected<void, DriverError>(const std::shared_ptr<Device>&)>;

class Device : public std::enable_shared_from_this<Device> {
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

  // ---- tile debug access ----
  // Tiles are physical tile numbers 0..5119; context 0 is the supervisor,
  // 1..6 are workers. One debug access at a time runs on a device: each
  // holds the device's debug lock from its context hold to its release, so
  // that accesses from several threads never interleave their registers.
  std::expected<void, DriverError> execute_tile_instruction(std::uint16_t tile, std::uint32_t context,
                                                            std::uint32_t instruction);
  std::expected<std::uint32_t, DriverError> tile_context_state(std::uint16_t tile, std::uint32_t context);
  std::expected<std::pair<std::uint32_t, std::uint32_t>, DriverError> tile_exchange_state(std::uint16_t tile);
  std::expected<TileExchangeReceiveError, DriverError> tile_exchange_receive_error(std::uint16_t tile);
  std::expected<void, DriverError> clear_tile_exception(std::uint16_t tile, std::uint32_t context);
  std::expected<std::uint32_t, DriverError> read_tile_m_register(std::uint16_t tile, std::uint32_t context,
                                                                 std::uint32_t index);
  std::expected<std::uint32_t, DriverError> read_tile_special_in_context(std::uint16_t tile, std::uint32_t context,
                                                                         std::uint32_t instruction,
                                                                         bool allow_inactive);
  std::expected<std::uint32_t, DriverError> read_tile_program_counter(std::uint16_t tile, std::uint32_t context);
  std::expected<std::uint32_t, DriverError> read_tile_context_status(std::uint16_t tile, std::uint32_t context);
  std::expected<std::uint32_t, DriverError> read_tile_word_from_context(std::uint16_t tile, std::uint32_t context,
                                                                        std::uint32_t address, bool allow_inactive);
  std::expected<std::uint32_t, DriverError> read_tile_word(std::uint16_t tile, std::uint32_t address);
  // Clobbers M0 and M1 of the context; no hold, no context or address check.
  std::expected<std::uint32_t, DriverError> read_tile_word_without_save(std::uint16_t tile, std::uint32_t context,
                                                                        std::uint32_t address);
  std::expected<void, DriverError> write_tile_word(std::uint16_t tile, std::uint32_t context, std::uint32_t address,
                                                   std::uint32_t value, bool allow_inactive);
  std::expected<void, DriverError> write_tile_word_from_stopped_context(std::uint16_t tile, std::uint32_t context,
                                                                        std::uint32_t address, std::uint32_t value);
  std::expected<std::vector<std::uint32_t>, DriverError> read_tile_words_at_addresses_from_inactive_context(
      std::uint16_t tile, std::uint32_t context, std::span<const std::uint32_t> addresses);
  // Fails (never returns "nothing") when the range or context is refused.
  std::expected<std::vector<std::uint32_t>, DriverError> read_tile_words_from_inactive_context(
      std::uint16_t tile, std::uint32_t context, std::uint32_t start, std::uint32_t count);

  // ---- the hardware autoloader ----
  // Writes `image` (1024 to 4096 bytes, a multiple of 1024) into the first
  // `tile_count` (1 to 2048) tiles through the autoloader.
  std::expected<void, DriverError> initialize_tile_memory(std::uint32_t tile_count, std::span<const std::uint8_t> image);
  // Waits up to 2 seconds for the autoloader's busy bit to clear.
  std::expected<void, DriverError> wait_autoloader();

  // ---- sync marks ----
  // Writes a mark (at most 0xFFFF) to 0x302C and reads it back.
  std::expected<void, DriverError> set_mark(std::uint32_t value);
  // Writes a mark to 0x302C or 0x3030 and reads it back.
  std::expected<void, DriverError> write_sync_mark(std::uint32_t reg, std::uint32_t value);
  // Waits until the low 16 bits of `reg` equal `expected`, polling every 100 microseconds.
  std::expected<void, DriverError> wait_mark(std::uint32_t reg, std::uint32_t expected,
                                             std::chrono::nanoseconds timeout);
  // The same wait, calling `callback` after each miss and polling at `interval` (0: at once).
  std::expected<void, DriverError> wait_mark_poll(std::uint32_t reg, std::uint32_t expected,
                                                  std::chrono::nanoseconds timeout,
                                                  std::chrono::nanoseconds interval,
                                                  const DevicePollCallback& callback);

 private:
  struct Hold {
    bool stopped = false;  // the hold wrote the stop mask
    std::uint32_t saved_mask = 0;
    std::uint32_t bit = 0;
  };
  std::expected<Hold, DriverError> hold_context(std::uint32_t block, std::uint32_t context, bool allow_inactive);
  void release_context(std::uint32_t block, const Hold& hold);
  // Runs `access` inside a context hold; the release runs on every path.
  template <class T, class F>
  std::expected<T, DriverError> with_hold(std::uint32_t block, std::uint32_t context, bool allow_inactive, F&& access);
  std::expected<std::uint32_t, DriverError> read_word_steps(std::uint32_t block, std::uint32_t context,
                                                            std::uint32_t address);
  std::expected<void, DriverError> execute(std::uint32_t block, std::uint32_t context, std::uint32_t instruction);
  std::expected<std::uint32_t, DriverError> put(std::uint32_t block, std::uint32_t context, std::uint32_t m);
  std::expected<void, DriverError> get(std::uint32_t block, std::uint32_t context, std::uint32_t value,
                                       std::uint32_t instruction);

  explicit Device(std::unique_ptr<DeviceBackend> backend) : backend_(std::move(backend)) {}

  // Unchecked accesses for offsets already known to be valid.
  std::uint32_t read32(std::uint32_t offset) { return backend_->read32(offset); }
  void write32(std::uint32_t offset, std::uint32_t value) { backend_->write32(offset, value); }

  std::unique_ptr<DeviceBackend> backend_;
  std::recursive_mutex debug_mutex_;
};

// Checks a configuration offset: `Invalid` "configuration offset 0x{}" unless
// it is 4-aligned and at most 0x7FFFC.
std::expected<void, DriverError> check_config_offset(std::uint64_t offset);

// Blocks every signal on the calling thread, before the device is opened.
std::expected<void, DriverError> block_device_interrupt_signals();

}  // namespace ipu_driver
