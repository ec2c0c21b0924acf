#pragma once
// Loading a package onto the tiles: the bootloader through the hardware
// autoloader, then every tile's image through the secondary loader in
// batches of 64 tiles handed over on mark register 0x302C.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "ipu-driver/device.h"
#include "ipu-package/application.h"
#include "ipu-target/ipu21/tile_memory_map.h"

namespace ipu_driver {

inline constexpr std::size_t kTransportBytes = 0x2842000;
inline constexpr std::size_t kDescriptorAreaBytes = 4096;
inline constexpr std::size_t kLoaderPacketBytes = 1024;
inline constexpr std::size_t kLoaderPayloadBytes = 992;
inline constexpr std::uint32_t kLastPacketFlag = 0x08000000;
inline constexpr std::size_t kMaxLoaderPackets = 643;
inline constexpr std::size_t kMinLoaderImageBytes = 16692;
// The secondary loader writes every tile image from the entry trampoline on.
inline constexpr std::uint32_t kSecondaryLoaderAddress = ipu_target::ipu21::tile_memory::kEntryTrampoline.start;
// The bootloader sits at the very start of tile memory.
inline constexpr std::uint32_t kBootloaderAddress = ipu_target::ipu21::tile_memory::kTileMemoryStart;
inline constexpr std::size_t kTilesPerBatch = 64;
inline constexpr std::uint32_t kTransportBufferId = 0;

// The image as loader packets of 1024 bytes: packet number, tile, the last
// packet's flag, zero, 992 payload bytes, sixteen 0xFF bytes.
std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(std::uint32_t tile, std::span<const std::uint8_t> image);

// The file contents of the bootloader's one loadable segment at kBootloaderAddress
// (memory size not zero), read with the ELF object reader.
std::expected<std::vector<std::uint8_t>, DriverError> read_bootloader_segment(std::span<const std::uint8_t> elf);

// Holds the exchange-buffer registers and the device control word at their
// loading values; restores them when asked and when dropped.
class ExchangeBufferGuard {
 public:
  static constexpr std::uint32_t kFirstBankRestore = 0x00000002;
  static constexpr std::uint32_t kSecondBankRestore = 0x0020820A;
  static constexpr std::uint32_t kOverride = 0x07FFFFFA;
  static std::uint32_t first_bank(std::uint32_t k) { return 0x5404 + 0x400 * k; }
  static std::uint32_t second_bank(std::uint32_t k) { return 0x1B804 + 0x400 * k; }

  explicit ExchangeBufferGuard(std::shared_ptr<Device> device);
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  ~ExchangeBufferGuard() { restore_all(); }

  void restore_all();

 private:
  std::shared_ptr<Device> device_;
  std::uint32_t control_word_ = 0;
};

class Loader {
 public:
  // Takes the bootloader from its ELF file's bytes, padded to a multiple of 1024.
  static std::expected<Loader, DriverError> make(std::shared_ptr<Device> device, std::span<const std::uint8_t> elf);

  // Loads the application and waits for its initial synchronisation on
  // `final_mark` (0: tile count / 64). Registers and attachments are
  // restored on every path.
  std::expected<void, DriverError> load(const ipu_package::Application& application, std::uint32_t final_mark);

  const std::vector<std::uint8_t>& bootloader() const { return bootloader_; }

 private:
  Loader(std::shared_ptr<Device> device, std::vector<std::uint8_t> bootloader)
      : device_(std::move(device)), bootloader_(std::move(bootloader)) {}

  std::shared_ptr<Device> device_;
  std::vector<std::uint8_t> bootloader_;
};

}  // namespace ipu_driver
