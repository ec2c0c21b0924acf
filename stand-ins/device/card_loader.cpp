// The device's side of loading: the hardware autoloader that writes the
// bootloader into the tiles, and the secondary loader that takes each tile's
// image from the transport buffer, batch by batch, on mark 0x302C.
#include <algorithm>
#include <cstring>

#include "ipu-driver/loader.h"
#include "ipu-driver/requests.h"
#include "stand-ins/device/simulated_d600.h"

namespace stand_ins::device {

namespace {

using namespace ipu_driver;

std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

void SimulatedD600::autoloader_command(std::uint32_t value) {
  const std::uint32_t busy = autoloader_busy_ ? 0x100 : 0;
  config_[kAutoloaderControl / 4] = (value & ~0x100u) | busy;
  if (value == 0) {
    autoloader_words_.clear();
    autoloader_parameters_.clear();
    return;
  }
  if ((value & 0x1FF) != 0x13F) return;
  const auto bytes = static_cast<std::uint32_t>(autoloader_words_.size() * 4);
  if (value == 0x0010013F) {
    if (autoloader_parameters_.empty() || autoloader_parameters_.back() != 0x02000000 + bytes) {
      protocol_error(fmt::format("autoloader image parameter does not match {} image bytes", bytes));
    }
    return;
  }
  const std::uint32_t tiles = (value >> 9) + 1;
  if (autoloader_parameters_.empty() || autoloader_parameters_.back() != 0x0209C000 + bytes / 1024) {
    protocol_error(fmt::format("autoloader tile parameter does not match {} image bytes", bytes));
    return;
  }
  bootloader_.resize(bytes);
  for (std::size_t i = 0; i < autoloader_words_.size(); ++i) {
    for (int b = 0; b < 4; ++b) bootloader_[4 * i + b] = static_cast<std::uint8_t>(autoloader_words_[i] >> (8 * b));
  }
  for (std::uint32_t t = 0; t < tiles && t < kDebugTiles; ++t) {
    tile(t).memory.write(kBootloaderAddress, bootloader_);
  }
  autoloader_tiles_ = tiles;
  loader_phase_ = LoaderPhase::Batches;
  batches_ = 0;
  loaded_.clear();
  final_mark_.reset();
}

void SimulatedD600::loader_mark(std::uint32_t value) {
  // Every served mark is acknowledged by clearing the register; a mark that
  // breaks the protocol is left standing, so the host sees no acknowledgement.
  switch (loader_phase_) {
    case LoaderPhase::Idle:
      protocol_error(fmt::format("mark {} before the bootloader was written", value));
      return;
    case LoaderPhase::Batches: {
      auto transport = buffers_.find(kTransportBufferId);
      if (transport == buffers_.end() || transport->second.length != kTransportBytes) {
        protocol_error("no transport buffer attached as host buffer 0");
        return;
      }
      const AttachedBuffer& buffer = transport->second;
      const bool sentinel = std::all_of(buffer.start, buffer.start + buffer.length, [](std::uint8_t b) { return b == 0xFF; });
      if (value != 1) {
        protocol_error(fmt::format("loader mark {} during the batches", value));
        return;
      }
      if (sentinel) {
        loader_phase_ = LoaderPhase::AwaitFinalMark;
      } else {
        const std::size_t errors = protocol_errors_.size();
        load_batch(buffer);
        if (protocol_errors_.size() != errors) return;
        ++batches_;
      }
      break;
    }
    case LoaderPhase::AwaitFinalMark:
      final_mark_ = value;
      loader_phase_ = LoaderPhase::Running;
      start_loaded_program();
      break;
    case LoaderPhase::Running:
      break;
  }
  config_[kMarkLoader / 4] = 0;
}

void SimulatedD600::load_batch(const AttachedBuffer& transport) {
  const std::uint8_t* base = transport.start;
  for (std::size_t slot = 0; slot < kTilesPerBatch; ++slot) {
    const std::uint32_t offset = load_u32(base + 8 * slot);
    const std::uint32_t packets = load_u32(base + 8 * slot + 4);
    if (offset < kDescriptorAreaBytes || packets == 0 || packets > kMaxLoaderPackets ||
        std::uint64_t{offset} + std::uint64_t{packets} * kLoaderPacketBytes > transport.length) {
      protocol_error(fmt::format("batch {} slot {}: bad descriptor ({}, {})", batches_, slot, offset, packets));
      return;
    }
    const std::uint32_t tile_number = load_u32(base + offset + 4);
    if (tile_number >= kDebugTiles) {
      protocol_error(fmt::format("batch {} slot {}: tile {} out of range", batches_, slot, tile_number));
      return;
    }
    SimulatedTile& target = tile(tile_number);
    if (std::find(loaded_.begin(), loaded_.end(), tile_number) == loaded_.end()) loaded_.push_back(tile_number);
    for (std::uint32_t k = 0; k < packets; ++k) {
      const std::uint8_t* packet = base + offset + std::size_t{k} * kLoaderPacketBytes;
      const bool last = k + 1 == packets;
      const bool trailer = std::all_of(packet + 16 + kLoaderPayloadBytes, packet + kLoaderPacketBytes,
                                       [](std::uint8_t b) { return b == 0xFF; });
      if (load_u32(packet) != k || load_u32(packet + 4) != tile_number ||
          load_u32(packet + 8) != (last ? kLastPacketFlag : 0) || load_u32(packet + 12) != 0 || !trailer) {
        protocol_error(fmt::format("batch {} slot {}: malformed packet {}", batches_, slot, k));
        return;
      }
      target.memory.write(kSecondaryLoaderAddress + k * static_cast<std::uint32_t>(kLoaderPayloadBytes),
                          {packet + 16, kLoaderPayloadBytes});
    }
  }
}

std::vector<std::string> SimulatedD600::protocol_errors() const {
  std::lock_guard lock(mutex_);
  return protocol_errors_;
}

std::vector<std::uint8_t> SimulatedD600::bootloader_image() const {
  std::lock_guard lock(mutex_);
  return bootloader_;
}

std::uint32_t SimulatedD600::autoloader_tiles() const {
  std::lock_guard lock(mutex_);
  return autoloader_tiles_;
}

std::size_t SimulatedD600::loaded_batches() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

std::optional<std::uint32_t> SimulatedD600::final_mark() const {
  std::lock_guard lock(mutex_);
  return final_mark_;
}

void SimulatedD600::hold_autoloader_busy(bool on) {
  std::lock_guard lock(mutex_);
  autoloader_busy_ = on;
  if (on) config_[kAutoloaderControl / 4] |= 0x100;
  else config_[kAutoloaderControl / 4] &= ~0x100u;
}

void SimulatedD600::ignore_loader_marks(bool on) {
  std::lock_guard lock(mutex_);
  ignore_loader_marks_ = on;
}

}  // namespace stand_ins::device
