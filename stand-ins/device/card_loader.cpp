/*
 * Plays the card's half of program loading as a state machine driven by the host's writes. Words
 * and parameters pile up until an autoloader command checks them and copies the bootloader into
 * the tiles, which opens the batch phase. Each mark then copies one batch from the transport
 * buffer into tile memory, until an all-0xFF buffer ends the batches and the next mark starts the
 * program. Protocol breaches are recorded as text rather than thrown. The serving calls take no
 * lock, as their caller holds the shared mutex, while the getters lock and return copies.
 */
#include "stand-ins/device/card_loader.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "ipu-driver/loader.h"
#include "ipu-driver/requests.h"

namespace stand_ins::device {

namespace {

using namespace ipu_driver;

std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

CardLoader::CardLoader(std::recursive_mutex& mutex, CardTiles& tiles, const HostBuffers& host)
    : mutex_(mutex), tiles_(tiles), host_(host) {}

std::uint32_t CardLoader::autoloader_command(std::uint32_t value, bool busy) {
  // Bit 8 is the busy flag: a written 0x13F reads back as 0x03F when not busy.
  const std::uint32_t control = (value & ~0x100u) | (busy ? 0x100 : 0);
  if (value == 0) {
    autoloader_words_.clear();
    autoloader_parameters_.clear();
    return control;
  }
  if ((value & 0x1FF) != 0x13F) return control;
  const auto bytes = static_cast<std::uint32_t>(autoloader_words_.size() * 4);
  // The low nine bits here are 0x13F too, so this test must precede the tile count below, which
  // would take the value as a write to 2049 tiles.
  if (value == 0x0010013F) {
    // The newest parameter must carry the byte count: 256 words are 1024 bytes, so 0x02000400 here
    // and 0x0209C001 for the tile command.
    if (autoloader_parameters_.empty() || autoloader_parameters_.back() != 0x02000000 + bytes) {
      protocol_error(fmt::format("autoloader image parameter does not match {} image bytes", bytes));
    }
    return control;
  }
  // Bits 9 and up hold the tile count less one: 0x33F means 2 tiles.
  const std::uint32_t tiles = (value >> 9) + 1;
  if (autoloader_parameters_.empty() || autoloader_parameters_.back() != 0x0209C000 + bytes / 1024) {
    protocol_error(fmt::format("autoloader tile parameter does not match {} image bytes", bytes));
    return control;
  }
  bootloader_.resize(bytes);
  for (std::size_t i = 0; i < autoloader_words_.size(); ++i) {
    for (int b = 0; b < 4; ++b) bootloader_[4 * i + b] = static_cast<std::uint8_t>(autoloader_words_[i] >> (8 * b));
  }
  for (std::uint32_t t = 0; t < tiles && t < kDebugTiles; ++t) {
    tiles_.at(t).memory.write(kBootloaderAddress, bootloader_);
  }
  autoloader_tiles_ = tiles;
  // A new bootloader write restarts loading from any phase, so the last load's progress is
  // dropped; recorded protocol errors stay.
  phase_ = Phase::Batches;
  batches_ = 0;
  loaded_.clear();
  final_mark_.reset();
  return control;
}

CardLoader::Mark CardLoader::loader_mark(std::uint32_t value) {
  // Every served mark is acknowledged by clearing the register; a mark that
  // breaks the protocol is left standing, so the host sees no acknowledgement.
  switch (phase_) {
    case Phase::Idle:
      protocol_error(fmt::format("mark {} before the bootloader was written", value));
      return Mark::Refused;
    case Phase::Batches: {
      auto transport = host_.find(kTransportBufferId);
      if (transport == host_.end() || transport->second.length != kTransportBytes) {
        protocol_error("no transport buffer attached as host buffer 0");
        return Mark::Refused;
      }
      const AttachedBuffer& buffer = transport->second;
      const bool sentinel = std::all_of(buffer.start, buffer.start + buffer.length, [](std::uint8_t b) { return b == 0xFF; });
      if (value != 1) {
        protocol_error(fmt::format("loader mark {} during the batches", value));
        return Mark::Refused;
      }
      // The sentinel must be caught before load_batch, which would take its 0xFF bytes for
      // descriptors and reject them.
      if (sentinel) {
        phase_ = Phase::AwaitFinalMark;
      } else {
        // load_batch returns nothing, so a longer error list is the sign that it failed; such a
        // batch is not counted.
        const std::size_t errors = protocol_errors_.size();
        load_batch(buffer);
        if (protocol_errors_.size() != errors) return Mark::Refused;
        ++batches_;
      }
      return Mark::Acknowledged;
    }
    case Phase::AwaitFinalMark:
      final_mark_ = value;
      phase_ = Phase::Running;
      return Mark::Start;
    case Phase::Running:
      break;
  }
  return Mark::Acknowledged;
}

void CardLoader::load_batch(const AttachedBuffer& transport) {
  const std::uint8_t* base = transport.start;
  for (std::size_t slot = 0; slot < kTilesPerBatch; ++slot) {
    const std::uint32_t offset = load_u32(base + 8 * slot);
    const std::uint32_t packets = load_u32(base + 8 * slot + 4);
    // The sum is taken in 64 bits so that a large offset or count cannot wrap past the length
    // check. Zero packets are refused too, so a batch has to fill all its slots.
    if (offset < kDescriptorAreaBytes || packets == 0 || packets > kMaxLoaderPackets ||
        std::uint64_t{offset} + std::uint64_t{packets} * kLoaderPacketBytes > transport.length) {
      protocol_error(fmt::format("batch {} slot {}: bad descriptor ({}, {})", batches_, slot, offset, packets));
      return;
    }
    // The descriptor has no tile number; it comes from the first packet's header, and every packet
    // of the slot must repeat it.
    const std::uint32_t tile_number = load_u32(base + offset + 4);
    if (tile_number >= kDebugTiles) {
      protocol_error(fmt::format("batch {} slot {}: tile {} out of range", batches_, slot, tile_number));
      return;
    }
    SimulatedTile& target = tiles_.at(tile_number);
    if (std::find(loaded_.begin(), loaded_.end(), tile_number) == loaded_.end()) loaded_.push_back(tile_number);
    for (std::uint32_t k = 0; k < packets; ++k) {
      const std::uint8_t* packet = base + offset + std::size_t{k} * kLoaderPacketBytes;
      const bool last = k + 1 == packets;
      const bool trailer = std::all_of(packet + 16 + kLoaderPayloadBytes, packet + kLoaderPacketBytes,
                                       [](std::uint8_t b) { return b == 0xFF; });
      // Packets are checked and written one at a time, so those ahead of a malformed one are
      // already in tile memory when the batch stops.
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

std::vector<std::string> CardLoader::protocol_errors() const {
  std::lock_guard lock(mutex_);
  return protocol_errors_;
}

std::vector<std::uint8_t> CardLoader::bootloader_image() const {
  std::lock_guard lock(mutex_);
  return bootloader_;
}

std::uint32_t CardLoader::autoloader_tiles() const {
  std::lock_guard lock(mutex_);
  return autoloader_tiles_;
}

std::size_t CardLoader::loaded_batches() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

std::optional<std::uint32_t> CardLoader::final_mark() const {
  std::lock_guard lock(mutex_);
  return final_mark_;
}

}  // namespace stand_ins::device
