/*
 * Loads an application onto the tiles in two stages. The bootloader is first written through the
 * autoloader registers and started across the tiles; then tile images, cut into framed packets, go
 * out batch by batch through one attached host buffer. The loader mark passes that buffer back and
 * forth: the host fills it, writes 1, and may reuse it only once the mark reads 0. After the last
 * batch a buffer full of 0xFF ends the transfer, and the application's first synchronization
 * completes the load.
 */
#include "ipu-driver/loader.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "ipu-driver/host_buffer.h"
#include "ipu-driver/requests.h"
#include "support/log.h"

namespace ipu_driver {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kHandshakeTimeout = 10s;
constexpr std::chrono::nanoseconds kAutoloaderTimeout = 2s;
constexpr std::chrono::nanoseconds kAutoloaderPoll = 100us;
constexpr std::uint32_t kAutoloaderBusy = 0x100;

void store_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A lost handshake names the step it belonged to, whatever the wait's error.
std::expected<void, DriverError> labelled(std::expected<void, DriverError> wait, std::string_view label) {
  if (wait) return wait;
  return std::unexpected(DriverError::timeout(fmt::format("{}: {}", label, wait.error().message())));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(std::uint32_t tile,
                                                                 std::span<const std::uint8_t> image) {
  if (image.empty()) return std::unexpected(DriverError::invalid("cannot frame empty tile image"));
  // Rounds up, so an image one byte longer than a payload takes two packets, the second carrying a
  // single byte.
  const std::size_t packets = (image.size() + kLoaderPayloadBytes - 1) / kLoaderPayloadBytes;
  // The zero fill also supplies the header word at offset 12 and the unused end of the last
  // payload, neither of which is written below.
  std::vector<std::uint8_t> out(packets * kLoaderPacketBytes, 0);
  for (std::size_t k = 0; k < packets; ++k) {
    std::uint8_t* packet = out.data() + k * kLoaderPacketBytes;
    store_u32(packet, static_cast<std::uint32_t>(k));
    store_u32(packet + 4, tile);
    // Only the final packet carries the flag; an image of one packet has it on packet 0.
    store_u32(packet + 8, k + 1 == packets ? kLastPacketFlag : 0);
    const std::size_t from = k * kLoaderPayloadBytes;
    const std::size_t n = std::min(kLoaderPayloadBytes, image.size() - from);
    std::memcpy(packet + 16, image.data() + from, n);
    // The trailer follows the full payload area even when the data is shorter, so its position is
    // the same in every packet.
    std::memset(packet + 16 + kLoaderPayloadBytes, 0xFF, 16);
  }
  return out;
}

// ---- the hardware autoloader ----

std::expected<void, DriverError> Device::initialize_tile_memory(std::uint32_t tile_count,
                                                                std::span<const std::uint8_t> image) {
  // The size must be whole 1024-byte blocks because the second parameter below counts blocks, and
  // the tile count must be at least 1 because 1 is subtracted from it.
  if (tile_count < 1 || tile_count > 2048 || image.empty() || image.size() > 4096 || image.size() % 1024 != 0) {
    return std::unexpected(DriverError::invalid("invalid autoloader memory initialization"));
  }
  write32(kAutoloaderControl, 0);
  for (std::size_t i = 0; i < image.size() / 4; ++i) {
    const std::uint8_t* p = image.data() + 4 * i;
    // Bytes are joined low byte first: 01 02 03 04 is written as 0x04030201.
    write32(kAutoloaderData, std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                 std::uint32_t{p[3]} << 24);
    // Reads back after every 32 words, or 128 bytes. Since the size is a multiple of 1024, the
    // last word is always followed by such a read.
    if ((i + 1) % 32 == 0) (void)read32(kAutoloaderControl);
  }
  const auto length = static_cast<std::uint32_t>(image.size());
  // This step takes the length in bytes, the later one in 1024-byte blocks: 2048 bytes give
  // 0x02000800 here and 0x0209C002 there.
  write32(kAutoloaderParameter, 0x02000000 + length);
  write32(kAutoloaderControl, 0x0010013F);
  // The second step reuses the same two registers, so the first must have finished.
  if (auto r = wait_autoloader(); !r) return r;
  write32(kAutoloaderParameter, 0x0209C000 + length / 1024);
  // The tile count less one sits above the low nine bits, which 0x13F fits into: 64 tiles give 63
  // * 512 + 0x13F = 0x7F3F. The value includes bit 0x100, the one wait_autoloader polls.
  write32(kAutoloaderControl, (tile_count - 1) * 512 + 0x13F);
  return wait_autoloader();
}

std::expected<void, DriverError> Device::wait_autoloader() {
  const auto start = now();
  // The register is read again after each sleep and before the clock is checked, so work that
  // finishes during the last sleep still counts as success.
  while ((read32(kAutoloaderControl) & kAutoloaderBusy) != 0) {
    if (now() - start >= kAutoloaderTimeout) return std::unexpected(DriverError::timeout("hardware autoloader"));
    sleep_for(kAutoloaderPoll);
  }
  return {};
}

// ---- the exchange-buffer registers ----

ExchangeBufferGuard::ExchangeBufferGuard(std::shared_ptr<Device> device) : device_(std::move(device)) {
  // Every offset here is a fixed, valid register: the checked accesses cannot fail.
  control_word_ = device_->read_config(kDeviceControl).value_or(0);
  for (std::uint32_t k = 0; k < 8; ++k) (void)device_->write_config(first_bank(k), kOverride);
  for (std::uint32_t k = 0; k < 8; ++k) (void)device_->write_config(second_bank(k), kOverride);
  (void)device_->write_config(kDeviceControl, control_word_ & 0xFFFFFBFD);
  (void)device_->read_config(kDeviceControl);
}

void ExchangeBufferGuard::restore_all() {
  // The banks go back to fixed values, but the control word to the one read when the guard was
  // made; it is written last, as in the constructor.
  for (std::uint32_t k = 0; k < 8; ++k) (void)device_->write_config(first_bank(k), kFirstBankRestore);
  for (std::uint32_t k = 0; k < 8; ++k) (void)device_->write_config(second_bank(k), kSecondBankRestore);
  (void)device_->write_config(kDeviceControl, control_word_);
  (void)device_->read_config(kDeviceControl);
}

// ---- the loader ----

std::expected<Loader, DriverError> Loader::make(std::shared_ptr<Device> device, std::span<const std::uint8_t> elf) {
  auto segment = read_bootloader_segment(elf);
  if (!segment) return std::unexpected(std::move(segment.error()));
  // Checked before rounding, which cannot push it past the limit: 4096 is itself a multiple of
  // 1024.
  if (segment->size() > 4096) return std::unexpected(DriverError::invalid("bootloader exceeds descriptor area"));
  // Pads with zeros to whole blocks, as initialize_tile_memory demands: 1500 bytes become 2048.
  segment->resize((segment->size() + 1023) / 1024 * 1024, 0);
  return Loader(std::move(device), std::move(*segment));
}

std::expected<void, DriverError> Loader::load(const ipu_package::Application& application, std::uint32_t final_mark) {
  if (auto valid = application.validate(); !valid) return std::unexpected(DriverError(std::move(valid.error())));
  const std::size_t tile_count = application.tiles.size();
  KORVEL_EVENT(Info, "ipu_driver", "loading application", {"tile_count", tile_count}, {"final_mark", final_mark});
  // The loop below sends full batches only, so a remainder would leave tiles unloaded. This and
  // the validation come before the first device access.
  if (tile_count == 0 || tile_count % kTilesPerBatch != 0 || tile_count > 2048) {
    return std::unexpected(DriverError::invalid("tile count is not complete loader batches"));
  }
  if (auto r = device_->initialize_tile_memory(static_cast<std::uint32_t>(tile_count), bootloader_); !r) return r;
  (void)device_->write_config(kHostTransferSetup, 2048);

  // Released in reverse order on every path: the guard restores, the
  // attachment detaches id 0, the buffer is unmapped.
  auto transport = HostBuffer::create(kTransportBytes);
  if (!transport) return std::unexpected(std::move(transport.error()));
  // The id is recorded only after the attach succeeded, so a failed attach is not followed by a
  // detach.
  if (auto r = device_->attach_buffer(kTransportBufferId, transport->data(), transport->size()); !r) return r;
  BufferAttachments attachments(device_);
  attachments.record(kTransportBufferId);
  ExchangeBufferGuard guard(device_);
  for (std::uint32_t k = 0; k < 8; ++k) {
    (void)device_->write_config(ExchangeBufferGuard::first_bank(k), ExchangeBufferGuard::kFirstBankRestore);
  }

  std::uint8_t* buffer = transport->data();
  for (std::size_t batch = 0; batch < tile_count / kTilesPerBatch; ++batch) {
    // Batches differ in length, so the buffer is cleared to keep packets of a longer earlier batch
    // from remaining behind this one.
    std::memset(buffer, 0, kTransportBytes);
    // Descriptors fill the front of the buffer and frames start after them. Each slot has 8 bytes,
    // offset then packet count, so slot 3 has its offset at byte 24 and its count at byte 28.
    std::size_t next = kDescriptorAreaBytes;
    for (std::size_t slot = 0; slot < kTilesPerBatch; ++slot) {
      const ipu_package::TileImage& image = application.tiles[batch * kTilesPerBatch + slot];
      std::optional<std::uint32_t> start;
      for (const auto& segment : image.segments) start = std::min(start.value_or(segment.address), segment.address);
      // A tile without segments leaves start empty, which also differs from the address, so it is
      // refused here and shown as "None".
      if (start != kSecondaryLoaderAddress) {
        return std::unexpected(DriverError::invalid(
            fmt::format("tile {} begins at {}, not secondary-loader address 0x{:x}", image.physical_tile,
                        start ? fmt::format("Some({})", *start) : std::string("None"), kSecondaryLoaderAddress)));
      }
      auto bytes = application.tile_image(image.physical_tile);
      if (!bytes) return std::unexpected(DriverError(std::move(bytes.error())));
      // Short images are padded with zeros before the packets are counted, so the descriptor and
      // the frames agree.
      if (bytes->size() < kMinLoaderImageBytes) bytes->resize(kMinLoaderImageBytes, 0);
      const std::size_t packets = (bytes->size() + kLoaderPayloadBytes - 1) / kLoaderPayloadBytes;
      if (packets > kMaxLoaderPackets) {
        return std::unexpected(DriverError::invalid(fmt::format(
            "tile {} application image needs {} frames, but the secondary loader accepts at most {}; image ends "
            "beyond 0x{:x}",
            image.physical_tile, packets, kMaxLoaderPackets,
            kSecondaryLoaderAddress + kMaxLoaderPackets * kLoaderPayloadBytes)));
      }
      auto framed = frame_tile(image.physical_tile, *bytes);
      if (!framed) return std::unexpected(std::move(framed.error()));
      // Checked before the copy, since the limit per tile does not by itself show that the whole
      // batch fits.
      if (next + framed->size() > kTransportBytes) {
        return std::unexpected(DriverError::invalid("tile batch exceeds transport"));
      }
      store_u32(buffer + 8 * slot, static_cast<std::uint32_t>(next));
      store_u32(buffer + 8 * slot + 4, static_cast<std::uint32_t>(packets));
      std::memcpy(buffer + next, framed->data(), framed->size());
      next += framed->size();
    }
    // Descriptors and frames must be written before the mark hands the buffer to the device.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    KORVEL_EVENT(Debug, "ipu_driver", "submitting application tile batch", {"batch", batch},
                 {"first_tile", batch * kTilesPerBatch}, {"transport_bytes", next});
    (void)device_->write_sync_mark(kMarkLoader, 1);
    // The next turn overwrites the buffer, so the device must have released this batch first.
    if (auto r = labelled(device_->wait_mark(kMarkLoader, 0, kHandshakeTimeout), fmt::format("bootloader batch {}", batch));
        !r) {
      return r;
    }
  }

  // Every descriptor now reads 0xFFFFFFFF for both offset and count, which takes the place of
  // another batch.
  std::memset(buffer, 0xFF, kTransportBytes);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (auto r = labelled(device_->wait_mark(kMarkLoader, 0, kHandshakeTimeout), "before execute sentinel"); !r) return r;
  (void)device_->write_sync_mark(kMarkLoader, 1);
  if (auto r = labelled(device_->wait_mark(kMarkLoader, 0, kHandshakeTimeout), "execute sentinel"); !r) return r;
  // A final_mark of 0 selects the number of batches: four batches give mark 4.
  const std::uint32_t mark = final_mark != 0 ? final_mark : static_cast<std::uint32_t>(tile_count / kTilesPerBatch);
  if (auto r = device_->set_mark(mark); !r) return r;
  if (auto r = labelled(device_->wait_mark(kMarkLoader, 0, kHandshakeTimeout), "application initial sync"); !r) {
    return r;
  }
  // The registers are put back before success is reported; the earlier returns leave that to the
  // guard.
  guard.restore_all();
  KORVEL_EVENT(Info, "ipu_driver", "application loaded and initial synchronization completed",
               {"tile_count", tile_count});
  return {};
}

}  // namespace ipu_driver
