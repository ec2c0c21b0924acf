#pragma once
// One simulated tile: its seven contexts with their registers, its debug
// block and its memory, allocated only where written.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

namespace stand_ins::device {

// Tile memory in pages that exist only once written; untouched bytes read 0.
class TileMemory {
 public:
  static constexpr std::uint32_t kPageBytes = 4096;

  void read(std::uint32_t address, std::span<std::uint8_t> out) const;
  void write(std::uint32_t address, std::span<const std::uint8_t> bytes);
  std::uint32_t read32(std::uint32_t address) const;
  void write32(std::uint32_t address, std::uint32_t value);
  std::size_t pages() const { return pages_.size(); }

 private:
  using Page = std::array<std::uint8_t, kPageBytes>;
  std::unordered_map<std::uint32_t, std::unique_ptr<Page>> pages_;
};

struct SimulatedContext {
  std::uint32_t state = 0;   // two-bit run state as the context's own work left it
  std::uint32_t pc = 0;
  std::uint32_t status = 0;  // bits 4 to 7: exception code
  std::array<std::uint32_t, 16> m{};
  bool never_stops = false;  // ignores stop requests (failure injection)
};

// What the supervisor of a running tile is doing between words; its
// registers, program counter, run state and status are context 0's.
// A run of host exchange phases the supervisor called: every phase takes two
// host acknowledgements, one before the tile's host program runs and one
// after it.
struct HostPhaseRun {
  std::uint32_t phases = 0;     // phases in the run
  std::uint32_t done = 0;       // phases completed
  std::uint32_t program = 0;    // the host program every phase of the run executes
  std::uint32_t run_table = 0;  // an active run's descriptors, 12 bytes per phase
  bool active = false;
  bool exchanged = false;       // the current phase's program has run
};

struct SupervisorState {
  enum class Wait : std::uint8_t { None, Sync, Row, Host };
  std::uint64_t cycles = 0;               // the tile's cycle counter
  std::array<std::uint32_t, 8> exchange{};  // exchange registers 0xA0..0xA7
  // The exchange address controls: 0xA2, where the next received item
  // lands, and 0xA8, where the next sent item is read.
  std::uint32_t incoming_address = 0;
  std::uint32_t outgoing_address = 0;
  Wait wait = Wait::None;
  std::uint32_t row = 0;                  // the row a Row wait (or a sync inside a row) runs next
  bool row_after_sync = false;            // the called row began with its own sync
  bool started = false;                   // the supervisor was started and has not halted
  HostPhaseRun host;                      // what a Host wait serves
  // Where host-to-tile chunks arrive, from the runtime's entry table.
  std::optional<std::uint32_t> host_staging;
};

class SimulatedTile {
 public:
  static constexpr std::uint32_t kContexts = 7;

  // The debug block's registers, by offset within the block.
  std::uint32_t read_register(std::uint32_t offset) const;
  void write_register(std::uint32_t offset, std::uint32_t value);

  // The run state the debug block shows: a stop request holds a context in 2.
  std::uint32_t effective_state(std::uint32_t context) const;

  std::array<SimulatedContext, kContexts> contexts;
  TileMemory memory;
  SupervisorState supervisor;
  std::uint32_t receive_error = 0;  // bits 27 to 29 of the state word
  std::array<std::uint32_t, 2> exchange_state{};
  bool hold_busy = false;                                // the TDI busy bit never clears
  std::map<std::uint32_t, std::uint32_t> failing_instructions;  // word -> error status, once

 private:
  void execute(std::uint32_t instruction);

  std::uint32_t stop_mask_ = 0;
  std::uint32_t instruction_ = 0;
  std::uint32_t tdi_context_ = 0;
  std::uint32_t data_ = 0;
  std::uint32_t status_ = 0;
  std::uint32_t command_ = 0;
  std::array<std::uint32_t, 16> other_{};  // registers without behaviour
};

}  // namespace stand_ins::device
