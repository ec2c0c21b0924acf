/*
 * Models a tile's memory and the debug registers through which a host inspects it. TileMemory
 * works in pages that get storage with their first nonzero write, and a mask tells written bytes
 * from unwritten ones, which read as poison. SimulatedTile maps register offsets to its fields.
 * Writing the instruction register executes at once, using the command, context and data
 * registers, so those are set before it and the status is read after it.
 */
#include "stand-ins/device/tile.h"

#include <algorithm>
#include <array>
#include <cstring>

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

// Cuts the range at page borders and serves each part from the page's bytes or, where it has none,
// from zeros and poison according to the mask. Looking pages up with find keeps reads from
// creating entries.
void TileMemory::read(std::uint32_t address, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(done);
    const std::uint32_t in_page = at % kPageBytes;
    const std::size_t n = std::min<std::size_t>(kPageBytes - in_page, out.size() - done);
    auto found = pages_.find(at / kPageBytes);
    if (found != pages_.end() && found->second.bytes) {
      // Unwritten bytes of an allocated page hold the poison already.
      std::copy_n(found->second.bytes->begin() + in_page, n, out.begin() + static_cast<std::ptrdiff_t>(done));
    } else {
      // A null mask can mean two things: with no entry, nothing on the page was written; with an
      // entry, the whole page was. Having no bytes either, such a page was written with zeros
      // throughout.
      const Mask* mask = found == pages_.end() ? nullptr : found->second.written.get();
      const bool whole = found != pages_.end() && mask == nullptr;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t a = at + static_cast<std::uint32_t>(i);
        out[done + i] = whole || (mask != nullptr && mask->test(in_page + i)) ? 0 : poison(a);
      }
    }
    done += n;
  }
}

// Works through one 64-bit word at a time: first 60 and count 10 give 4 bits at the top of word 0,
// then 6 at the bottom of word 1. A full word has its own case because shifting a 64-bit value by
// 64 is undefined.
void TileMemory::Mask::assign(std::uint32_t first, std::uint32_t count, bool value) {
  while (count > 0) {
    const std::uint32_t bit = first % 64, n = std::min<std::uint32_t>(64 - bit, count);
    const std::uint64_t run = (n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1) << bit;
    std::uint64_t& word = words[first / 64];
    word = value ? word | run : word & ~run;
    first += n;
    count -= n;
  }
}

bool TileMemory::Mask::all() const {
  return std::ranges::all_of(words, [](std::uint64_t w) { return w == ~std::uint64_t{0}; });
}

namespace {

// The comparison array is one page long, so bytes must not be longer; write ensures this by
// cutting its input at page borders.
bool all_zero(std::span<const std::uint8_t> bytes) {
  static constexpr std::array<std::uint8_t, TileMemory::kPageBytes> kZeros{};
  return std::memcmp(bytes.data(), kZeros.data(), bytes.size()) == 0;
}

// A page of poison: what every byte of it reads as before it is written.
const std::array<std::uint8_t, TileMemory::kPageBytes>& poison_page() {
  static const auto page = [] {
    std::array<std::uint8_t, TileMemory::kPageBytes> p{};
    for (std::uint32_t i = 0; i < p.size(); ++i) p[i] = TileMemory::poison(i);
    return p;
  }();
  return page;
}

}  // namespace

void TileMemory::write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(done);
    const std::uint32_t in_page = at % kPageBytes;
    const std::size_t n = std::min<std::size_t>(kPageBytes - in_page, bytes.size() - done);
    const auto piece = bytes.subspan(done, n);
    // This creates the entry even for a piece of zeros, so that zeros can be told from untouched
    // memory without storing them.
    Page& page = pages_[at / kPageBytes];
    if (!page.bytes && !all_zero(piece)) {
      // The page's written bytes were all zeros: they stay so, the rest poison.
      page.bytes = std::make_unique<Bytes>();
      // Without a mask the page was written whole with zeros, and the value-initialized bytes are
      // already right. With one, it starts as poison and the bytes marked as written are set back
      // to zero.
      if (page.written) {
        *page.bytes = poison_page();
        for (std::uint32_t w = 0; w < page.written->words.size(); ++w) {
          const std::uint64_t word = page.written->words[w];
          if (word == 0) continue;
          for (std::uint32_t b = 0; b < 64; ++b) {
            if ((word >> b & 1) != 0) (*page.bytes)[64 * w + b] = 0;
          }
        }
      }
    }
    if (page.bytes) std::memcpy(page.bytes->data() + in_page, piece.data(), n);
    if (page.written) page.written->assign(in_page, static_cast<std::uint32_t>(n), true);
    // Poison copied from memory nobody wrote (an exchange, a host copy)
    // stays unwritten where it lands.
    const std::uint8_t* const begin = piece.data();
    // The piece was marked written above; this unmarks poison pairs that start at an even address
    // and lie wholly within it. Writing 80 FF 01 02 at 0x50010 leaves the marks 0 0 1 1. The match
    // is by value, wherever the bytes came from.
    for (const std::uint8_t* p = begin; p < begin + n;) {
      p = static_cast<const std::uint8_t*>(std::memchr(p, poison(0), static_cast<std::size_t>(begin + n - p)));
      if (p == nullptr) break;
      const auto i = static_cast<std::uint32_t>(p - begin);
      ++p;
      if ((at + i) % 2 != 0 || i + 1 >= n || begin[i + 1] != poison(1)) continue;
      // A page written whole has dropped its mask, so a full one is made again before two bits can
      // be cleared.
      if (!page.written) {
        page.written = std::make_unique<Mask>();
        page.written->words.fill(~std::uint64_t{0});
      }
      page.written->assign(in_page + i, 2, false);
    }
    // Drops a mask that has become full; read and written take an entry without one as written
    // throughout.
    if (page.written && page.written->all()) page.written.reset();
    done += n;
  }
}

void TileMemory::written(std::uint32_t address, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(done);
    const std::uint32_t in_page = at % kPageBytes;
    const std::size_t n = std::min<std::size_t>(kPageBytes - in_page, out.size() - done);
    auto found = pages_.find(at / kPageBytes);
    const auto part = out.subspan(done, n);
    if (found == pages_.end() || found->second.written == nullptr) {
      std::ranges::fill(part, found == pages_.end() ? 0 : 1);
    } else {
      for (std::size_t i = 0; i < n; ++i) part[i] = found->second.written->test(in_page + static_cast<std::uint32_t>(i)) ? 1 : 0;
    }
    done += n;
  }
}

std::size_t TileMemory::pages() const {
  return static_cast<std::size_t>(std::ranges::count_if(pages_, [](const auto& p) { return p.second.bytes != nullptr; }));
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

// The stop mask is laid over the stored state without changing it, so clearing a mask bit brings
// the old state back. A context whose state already has bit 1 set keeps reporting that state.
std::uint32_t SimulatedTile::effective_state(std::uint32_t context) const {
  const SimulatedContext& c = contexts[context];
  if ((stop_mask_ >> context & 1) != 0 && !c.never_stops && (c.state & 2) == 0) return 2;
  return c.state;
}

std::uint32_t SimulatedTile::read_register(std::uint32_t offset) const {
  switch (offset) {
    case reg::kContextState: {
      // Contexts take two bits each from the bottom, so context 1 in state 2 adds 8; the receive
      // error goes into bits 27 to 29.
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
      // Clears the exception code, bits 4 to 7 of the status, and leaves the context's state as it
      // is.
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
    // The entry is used up by one attempt, so a retry of the same instruction can succeed. While
    // hold_busy is set, it stays in place.
    failing_instructions.erase(failing);
    return;
  }
  if (command_ != tdi::kCommand || tdi_context_ >= kContexts) {
    status_ = kStatusFailed;
    return;
  }
  SimulatedContext& c = contexts[tdi_context_];
  status_ = 0;
  // The mask drops bits 20 to 23, the register number, so one comparison covers the whole put_m
  // family. These copy a register out to data_, while the get instructions go the other way.
  if ((instruction & 0xff0fffffu) == tdi::put_m(0)) {
    data_ = c.m[(instruction >> 20) & 0xf];
  } else if (instruction == tdi::kGetM0) {
    c.m[0] = data_;
  } else if (instruction == tdi::kGetM1) {
    c.m[1] = data_;
  } else if (instruction == tdi::kGetProgramCounter) {
    // The result overwrites the context's own m[0] and is fetched with put_m(0), so a caller that
    // needs the old value has to save it first.
    c.m[0] = c.pc;
  } else if (instruction == tdi::kGetContextStatus) {
    c.m[0] = c.status;
  } else if (instruction == tdi::kLoad) {
    // The address comes from m[1]; a bad one sets the failed status and leaves m[0] as it was.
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
