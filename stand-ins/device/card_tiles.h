#pragma once
// The tiles of the simulated card (physical tile numbers 0..5119), created on
// first use: their contexts, memory and counters as a reader or a test sets
// and sees them from outside the program.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "stand-ins/device/tile.h"

namespace stand_ins::device {

class CardTiles {
 public:
  // `mutex` is the card's: every method below the card's own takes it.
  explicit CardTiles(std::recursive_mutex& mutex);
  // The tiles' memory goes back side by side: on the whole chip it is
  // hundreds of thousands of pages, each freed on its own.
  ~CardTiles();
  CardTiles(const CardTiles&) = delete;
  CardTiles& operator=(const CardTiles&) = delete;

  // The run state, program counter, status word and M registers of a context,
  // as the context's own work sets them.
  void set_context_state(std::uint32_t tile, std::uint32_t context, std::uint32_t state);
  std::uint32_t context_state(std::uint32_t tile, std::uint32_t context) const;
  void set_program_counter(std::uint32_t tile, std::uint32_t context, std::uint32_t pc);
  void set_context_status(std::uint32_t tile, std::uint32_t context, std::uint32_t status);
  std::uint32_t context_status(std::uint32_t tile, std::uint32_t context) const;
  void set_m_register(std::uint32_t tile, std::uint32_t context, std::uint32_t index, std::uint32_t value);
  std::uint32_t m_register(std::uint32_t tile, std::uint32_t context, std::uint32_t index) const;
  void set_exchange_state(std::uint32_t tile, std::uint32_t first, std::uint32_t second);
  void set_receive_error(std::uint32_t tile, std::uint32_t code);
  void write_tile_memory(std::uint32_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes);
  void read_tile_memory(std::uint32_t tile, std::uint32_t address, std::span<std::uint8_t> out) const;
  std::uint32_t tile_word(std::uint32_t tile, std::uint32_t address) const;
  // The tile's cycle counter.
  std::uint64_t tile_cycles(std::uint32_t tile) const;
  // Tile memory pages allocated on all tiles together.
  std::size_t allocated_pages() const;
  // The kernel arithmetic of all tiles together (see SimulatedTile::kernel_flops).
  std::uint64_t kernel_flops() const;
  // What kernels read of tile memory nobody loaded or wrote, by tile (only
  // the tiles where it happened). Each such kernel run also logs a debug
  // event "kernel read unwritten tile memory" (target stand_ins::device).
  std::map<std::uint32_t, UnwrittenReads> unwritten_reads() const;

  // ---- for the card's other parts, which hold the lock already ----
  // The tile, created on first use.
  SimulatedTile& at(std::uint32_t tile);
  // The tile, nothing when it was never used.
  const SimulatedTile* find(std::uint32_t tile) const;

 private:
  std::recursive_mutex& mutex_;
  std::vector<std::unique_ptr<SimulatedTile>> tiles_;
};

}  // namespace stand_ins::device
