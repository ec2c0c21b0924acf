#include "stand-ins/device/tile.h"

#include <algorithm>

#include "ipu-driver/tile_state.h"

namespace stand_ins::device {

namespace reg = ipu_driver::debug_block;
namespace tdi = ipu_driver::tdi;

namespace {

// Status of an instruction the tile cannot carry out.
constexpr std::uint32_t kStatusFailed = 1;

bool valid_word_address(std::uint32_t address) {
  return address % 4 == 0 && address >= ipu_driver::kTileMemoryStart && address <= ipu_driver::kTileMemoryEnd - 4;
}

}  // namespace

void TileMemory::read(std::uint32_t address, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(done);
    const std::uint32_t in_page = at % kPageBytes;
    const std::size_t n = std::min<std::size_t>(kPageBytes - in_page, out.size() - done);
    auto page = pages_.find(at / kPageBytes);
    if (page == pages_.end()) {
      std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(done), n, 0);
    } else {
      std::copy_n(page->second->begin() + in_page, n, out.begin() + static_cast<std::ptrdiff_t>(done));
    }
    done += n;
  }
}

void TileMemory::write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(done);
    const std::uint32_t in_page = at % kPageBytes;
    const std::size_t n = std::min<std::size_t>(kPageBytes - in_page, bytes.size() - done);
    const auto piece = bytes.subspan(done, n);
    auto found = pages_.find(at / kPageBytes);
    if (found == pages_.end()) {
      // An absent page reads as zeros already: zeros written there keep it absent.
      if (std::ranges::all_of(piece, [](std::uint8_t b) { return b == 0; })) {
        done += n;
        continue;
      }
      found = pages_.emplace(at / kPageBytes, std::make_unique<Page>(Page{})).first;
    }
    std::ranges::copy(piece, found->second->begin() + in_page);
    done += n;
  }
}

std::uint32_t TileMemory::read32(std::uint32_t address) const {
  std::array<std::uint8_t, 4> b{};
  read(address, b);
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

void TileMemory::write32(std::uint32_t address, std::uint32_t value) {
  const std::array<std::uint8_t, 4> b{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  write(address, b);
}

std::uint32_t SimulatedTile::effective_state(std::uint32_t context) const {
  const SimulatedContext& c = contexts[context];
  if ((stop_mask_ >> context & 1) != 0 && !c.never_stops && (c.state & 2) == 0) return 2;
  return c.state;
}

std::uint32_t SimulatedTile::read_register(std::uint32_t offset) const {
  switch (offset) {
    case reg::kContextState: {
      std::uint32_t word = (receive_error & 7) << 27;
      for (std::uint32_t c = 0; c < kContexts; ++c) word |= effective_state(c) << (2 * c);
      return word;
    }
    case reg::kStopMask:
      return stop_mask_;
    case reg::kInstruction:
      return instruction_;
    case reg::kContext:
      return tdi_context_;
    case reg::kData:
      return data_;
    case reg::kStatus:
      return status_;
    case reg::kCommand:
      return command_;
    case reg::kExchangeState0:
      return exchange_state[0];
    case reg::kExchangeState1:
      return exchange_state[1];
    default:
      return other_[offset / 4 % other_.size()];
  }
}

void SimulatedTile::write_register(std::uint32_t offset, std::uint32_t value) {
  switch (offset) {
    case reg::kStopMask:
      stop_mask_ = value;
      return;
    case reg::kInstruction:
      instruction_ = value;
      execute(value);
      return;
    case reg::kContext:
      tdi_context_ = value;
      return;
    case reg::kExceptionClear:
      for (std::uint32_t c = 0; c < kContexts; ++c) {
        if ((value >> c & 1) != 0) contexts[c].status &= ~0xf0u;
      }
      return;
    case reg::kData:
      data_ = value;
      return;
    case reg::kCommand:
      command_ = value;
      return;
    case reg::kContextState:
    case reg::kStatus:
      return;  // read-only
    default:
      other_[offset / 4 % other_.size()] = value;
      return;
  }
}

void SimulatedTile::execute(std::uint32_t instruction) {
  if (hold_busy) {
    status_ = reg::kStatusBusy;
    return;
  }
  if (auto failing = failing_instructions.find(instruction); failing != failing_instructions.end()) {
    status_ = failing->second;
    failing_instructions.erase(failing);
    return;
  }
  if (command_ != tdi::kCommand || tdi_context_ >= kContexts) {
    status_ = kStatusFailed;
    return;
  }
  SimulatedContext& c = contexts[tdi_context_];
  status_ = 0;
  if ((instruction & 0xff0fffffu) == tdi::put_m(0)) {
    data_ = c.m[(instruction >> 20) & 0xf];
  } else if (instruction == tdi::kGetM0) {
    c.m[0] = data_;
  } else if (instruction == tdi::kGetM1) {
    c.m[1] = data_;
  } else if (instruction == tdi::kGetProgramCounter) {
    c.m[0] = c.pc;
  } else if (instruction == tdi::kGetContextStatus) {
    c.m[0] = c.status;
  } else if (instruction == tdi::kLoad) {
    if (!valid_word_address(c.m[1])) status_ = kStatusFailed;
    else c.m[0] = memory.read32(c.m[1]);
  } else if (instruction == tdi::kStore) {
    if (!valid_word_address(c.m[1])) status_ = kStatusFailed;
    else memory.write32(c.m[1], c.m[0]);
  } else {
    status_ = kStatusFailed;
  }
}

}  // namespace stand_ins::device
