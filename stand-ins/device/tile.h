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

// Tile memory in pages that exist only once written. A byte never loaded or
// written reads as the poison pattern, so that a kernel or check reading an
// element nobody wrote cannot take it for data; the memory remembers which
// bytes were written.
class TileMemory {
 public:
  static constexpr std::uint32_t kPageBytes = 4096;
  // 0x80 at even addresses and 0xFF at odd ones: every aligned F16 (0xFF80)
  // and F32 (0xFF80FF80) reads as a NaN, an F143 byte at an even address as
  // its NaN and at an odd one as the largest negative magnitude.
  static constexpr std::uint8_t poison(std::uint32_t address) { return address % 2 == 0 ? 0x80 : 0xFF; }
  static constexpr std::uint32_t kPoisonWord = 0xFF80FF80u;
  // A write marks its bytes written, except aligned pairs holding the poison
  // itself: poison copied from memory nobody wrote stays unwritten.

  void read(std::uint32_t address, std::span<std::uint8_t> out) const;
  void write(std::uint32_t address, std::span<const std::uint8_t> bytes);
  // 1 for each byte of [address, address + out.size()) that was loaded or
  // written, 0 for the others.
  void written(std::uint32_t address, std::span<std::uint8_t> out) const;
  std::uint32_t read32(std::uint32_t address) const;
  void write32(std::uint32_t address, std::uint32_t value);
  // Pages holding bytes other than zeros.
  std::size_t pages() const;

 private:
  using Bytes = std::array<std::uint8_t, kPageBytes>;
  // One bit per byte of a page, set where the byte was written; ranges are
  // set and cleared a 64-bit word at a time (loading writes whole images).
  struct Mask {
    std::array<std::uint64_t, kPageBytes / 64> words{};
    bool test(std::uint32_t i) const { return (words[i / 64] >> (i % 64) & 1) != 0; }
    void assign(std::uint32_t first, std::uint32_t count, bool value);
    bool all() const;
  };
  // Only zeros written so far leave `bytes` absent; a page written whole
  // drops its mask.
  struct Page {
    std::unique_ptr<Bytes> bytes;
    std::unique_ptr<Mask> written = std::make_unique<Mask>();
  };
  std::unordered_map<std::uint32_t, Page> pages_;
};

// What kernels of one tile read of tile memory nobody wrote.
struct UnwrittenReads {
  std::uint64_t elements = 0;          // element reads that met an unwritten byte
  std::uint32_t first_address = 0;     // the first such element's address
  bool operator==(const UnwrittenReads&) const = default;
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
  UnwrittenReads unwritten_reads;
  // Arithmetic of the matrix products and attention kernels run on the
  // tile, a multiply-add counted as two operations (for throughput figures).
  std::uint64_t kernel_flops = 0;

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
