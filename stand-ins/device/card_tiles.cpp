/*
 * Holds the simulated tiles in a fixed table of slots that start empty, and gives locked access to
 * their registers, memory and counters. Writers go through at(), which creates a tile on first
 * use; readers go through find() and answer with a default for a tile nobody has touched, so that
 * inspecting the card allocates no tiles. The public accessors lock the shared mutex, whereas at()
 * and find() do not and rely on their caller for it.
 */
#include "stand-ins/device/card_tiles.h"

#include "support/parallel.h"

#include "ipu-driver/requests.h"

namespace stand_ins::device {

CardTiles::CardTiles(std::recursive_mutex& mutex) : mutex_(mutex), tiles_(ipu_driver::kDebugTiles) {}

CardTiles::~CardTiles() {
  // Each task resets only its own slot, so the parallel teardown needs no lock.
  support::parallel::for_each(tiles_.size(), [&](std::size_t t) { tiles_[t].reset(); });
}

// An index past the table throws std::out_of_range instead of growing it. The reference stays good
// for the table's lifetime, since a filled slot is not replaced.
SimulatedTile& CardTiles::at(std::uint32_t t) {
  auto& slot = tiles_.at(t);
  if (!slot) slot = std::make_unique<SimulatedTile>();
  return *slot;
}

// Null means the tile was never touched; an index outside the table still throws.
const SimulatedTile* CardTiles::find(std::uint32_t t) const { return tiles_.at(t).get(); }

void CardTiles::set_context_state(std::uint32_t t, std::uint32_t context, std::uint32_t state) {
  std::lock_guard lock(mutex_);
  // Only the low two bits are kept, so 7 is stored as 3.
  at(t).contexts.at(context).state = state & 3;
}

std::uint32_t CardTiles::context_state(std::uint32_t t, std::uint32_t context) const {
  std::lock_guard lock(mutex_);
  const SimulatedTile* simulated = find(t);
  return simulated != nullptr ? simulated->contexts.at(context).state : 0;
}

void CardTiles::set_program_counter(std::uint32_t t, std::uint32_t context, std::uint32_t pc) {
  std::lock_guard lock(mutex_);
  at(t).contexts.at(context).pc = pc;
}

void CardTiles::set_context_status(std::uint32_t t, std::uint32_t context, std::uint32_t status) {
  std::lock_guard lock(mutex_);
  at(t).contexts.at(context).status = status;
}

std::uint32_t CardTiles::context_status(std::uint32_t t, std::uint32_t context) const {
  std::lock_guard lock(mutex_);
  const SimulatedTile* simulated = find(t);
  return simulated != nullptr ? simulated->contexts.at(context).status : 0;
}

void CardTiles::set_m_register(std::uint32_t t, std::uint32_t context, std::uint32_t index, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  at(t).contexts.at(context).m.at(index) = value;
}

std::uint32_t CardTiles::m_register(std::uint32_t t, std::uint32_t context, std::uint32_t index) const {
  std::lock_guard lock(mutex_);
  const SimulatedTile* simulated = find(t);
  return simulated != nullptr ? simulated->contexts.at(context).m.at(index) : 0;
}

void CardTiles::set_exchange_state(std::uint32_t t, std::uint32_t first, std::uint32_t second) {
  std::lock_guard lock(mutex_);
  at(t).exchange_state = {first, second};
}

void CardTiles::set_receive_error(std::uint32_t t, std::uint32_t code) {
  std::lock_guard lock(mutex_);
  // Three bits are kept: a code of 9 is stored as 1.
  at(t).receive_error = code & 7;
}

void CardTiles::write_tile_memory(std::uint32_t t, std::uint32_t address, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  at(t).memory.write(address, bytes);
}

void CardTiles::read_tile_memory(std::uint32_t t, std::uint32_t address, std::span<std::uint8_t> out) const {
  std::lock_guard lock(mutex_);
  const SimulatedTile* simulated = find(t);
  if (simulated == nullptr) {
    // A temporary, never-written memory serves the read, so an untouched tile gives the same bytes
    // as a fresh one without being created.
    TileMemory{}.read(address, out);
    return;
  }
  simulated->memory.read(address, out);
}

std::uint32_t CardTiles::tile_word(std::uint32_t t, std::uint32_t address) const {
  std::lock_guard lock(mutex_);
  const SimulatedTile* simulated = find(t);
  // An untouched tile answers with the poison word rather than 0, which could pass for stored
  // data.
  return simulated != nullptr ? simulated->memory.read32(address) : TileMemory::kPoisonWord;
}

std::uint64_t CardTiles::tile_cycles(std::uint32_t t) const {
  std::lock_guard lock(mutex_);
  const SimulatedTile* simulated = find(t);
  return simulated != nullptr ? simulated->supervisor.cycles : 0;
}

std::map<std::uint32_t, UnwrittenReads> CardTiles::unwritten_reads() const {
  std::lock_guard lock(mutex_);
  std::map<std::uint32_t, UnwrittenReads> out;
  for (std::uint32_t t = 0; t < tiles_.size(); ++t) {
    // Tiles without unwritten reads are left out, so an empty map means that no tile has any.
    if (tiles_[t] && tiles_[t]->unwritten_reads.elements != 0) out[t] = tiles_[t]->unwritten_reads;
  }
  return out;
}

std::size_t CardTiles::allocated_pages() const {
  std::lock_guard lock(mutex_);
  std::size_t pages = 0;
  for (const auto& simulated : tiles_) {
    // Empty slots add nothing, so the sum covers just the tiles created so far.
    if (simulated) pages += simulated->memory.pages();
  }
  return pages;
}

std::uint64_t CardTiles::kernel_flops() const {
  std::lock_guard lock(mutex_);
  std::uint64_t flops = 0;
  for (const auto& simulated : tiles_) {
    if (simulated) flops += simulated->kernel_flops;
  }
  return flops;
}

}  // namespace stand_ins::device
