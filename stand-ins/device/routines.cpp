/*
 * Carries out the routines a simulated supervisor calls, without executing their instructions: the
 * body at the call address is decoded, its name picks a branch, and the branch changes tile
 * memory, registers and the cycle count directly. Arguments come from the registers of context 0.
 * The helpers return false on a bad address, which call_routine turns into an invalid address
 * exception. Names without a branch go on to run_kernel, and the outcome tells the caller how the
 * supervisor continues.
 */
#include "stand-ins/device/routines.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "ipu-driver/tile_state.h"
#include "stand-ins/device/card_cycles.h"
#include "stand-ins/device/kernels.h"
#include "stand-ins/device/supervisor.h"
#include "stand-ins/sdk/routine.h"

namespace stand_ins::device {

namespace {

using sdk::DecodedRoutine;

std::uint32_t arg(const SimulatedTile& tile, std::uint32_t index) { return tile.contexts[0].m[index]; }

// The end is exclusive, so a range may finish exactly at kTileMemoryEnd. The sum is formed in 64
// bits, so a 32-bit address near the top cannot wrap back into range.
bool in_memory(std::uint64_t address, std::uint64_t bytes) {
  return address >= ipu_driver::kTileMemoryStart && address + bytes <= ipu_driver::kTileMemoryEnd;
}

// Element copies; overlapping ranges behave as a forward copy would.
bool copy_bytes(SimulatedTile& tile, std::uint32_t destination, std::uint32_t source, std::uint64_t bytes) {
  // An empty copy succeeds whatever its addresses are, because this comes before the range check.
  if (bytes == 0) return true;
  if (!in_memory(destination, bytes) || !in_memory(source, bytes)) return false;
  std::vector<std::uint8_t> buffer(bytes);
  tile.memory.read(source, buffer);
  tile.memory.write(destination, buffer);
  return true;
}

// Register 4 counts the elements of a row, but the strides in registers 6 and 7 are in bytes. With
// 4-byte elements, 3 per row and a source stride of 16, 12 bytes are read at offsets 0, 16, 32 and
// so on. Rows copied before a failing one stay copied.
bool strided_copy(SimulatedTile& tile, std::uint32_t element_bytes) {
  const std::uint32_t destination = arg(tile, 2), source = arg(tile, 3);
  const std::uint64_t row_bytes = std::uint64_t{arg(tile, 4)} * element_bytes;
  const std::uint32_t rows = arg(tile, 5);
  const std::uint64_t source_stride = arg(tile, 6), destination_stride = arg(tile, 7);
  for (std::uint32_t row = 0; row < rows; ++row) {
    const std::uint64_t from = source + row * source_stride, to = destination + row * destination_stride;
    // Must come before the casts below, which would otherwise cut a too large address down to one
    // that may lie in tile memory.
    if (from > 0xFFFFFFFFu || to > 0xFFFFFFFFu) return false;
    if (!copy_bytes(tile, static_cast<std::uint32_t>(to), static_cast<std::uint32_t>(from), row_bytes)) return false;
  }
  return true;
}

// Rounds up, so 7 rows in groups of 6 make 2 groups; `b` must not be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// The routine's iteration in a repeat: the remaining count in register 4
// falls from the iteration count in register 5.
std::uint32_t repeat_iteration(const SimulatedTile& tile) { return arg(tile, 5) - arg(tile, 4); }

// An entry starts with the address to patch. The table form follows it with the address of a table
// holding one word per iteration, the arithmetic form with a base and a step. With 10 iterations
// and 7 remaining the iteration is 3: the table form reads at table + 12, the arithmetic form
// writes base + 3 * step, modulo 2^32.
bool patch_words(SimulatedTile& tile, bool arithmetic) {
  const std::uint32_t list = arg(tile, 2), entries = arg(tile, 3);
  const std::uint32_t iteration = repeat_iteration(tile);
  const std::uint32_t stride = arithmetic ? 12 : 8;
  if (!in_memory(list, std::uint64_t{entries} * stride)) return false;
  for (std::uint32_t e = 0; e < entries; ++e) {
    const std::uint32_t at = list + e * stride;
    const std::uint32_t word = tile.memory.read32(at);
    std::uint32_t value = 0;
    if (arithmetic) {
      value = tile.memory.read32(at + 4) + iteration * tile.memory.read32(at + 8);
    } else {
      const std::uint64_t table = std::uint64_t{tile.memory.read32(at + 4)} + 4ull * iteration;
      if (!in_memory(table, 4)) return false;
      value = tile.memory.read32(static_cast<std::uint32_t>(table));
    }
    // Checked entry by entry, so the entries before a bad one have already been patched when this
    // fails.
    if (!in_memory(word, 4) || word % 4 != 0) return false;
    tile.memory.write32(word, value);
  }
  return true;
}

// Writes each value at the row's address plus the byte offset of the same index, so one list of
// offsets can serve many rows. An offset of 8 patches the third word of the row.
bool patch_row(SimulatedTile& tile) {
  const std::uint32_t row = arg(tile, 2), offsets = arg(tile, 3), values = arg(tile, 4), entries = arg(tile, 5);
  if (!in_memory(offsets, 4ull * entries) || !in_memory(values, 4ull * entries)) return false;
  for (std::uint32_t e = 0; e < entries; ++e) {
    const std::uint64_t at = std::uint64_t{row} + tile.memory.read32(offsets + 4 * e);
    if (!in_memory(at, 4) || at % 4 != 0) return false;
    tile.memory.write32(static_cast<std::uint32_t>(at), tile.memory.read32(values + 4 * e));
  }
  return true;
}

// The entry table of the runtime: the linker wrote each absolute symbol's
// value into the reference of that name.
std::optional<std::uint32_t> reference(const DecodedRoutine& routine, std::string_view symbol) {
  for (std::size_t i = 0; i < routine.body.references.size(); ++i) {
    if (routine.body.references[i].symbol == symbol) {
      return sdk::reference_target(routine.body.references[i].kind, routine.reference_words.at(i));
    }
  }
  return std::nullopt;
}

}  // namespace

// Reads the body at `entry`, growing the read until the body fits; the read
// never reaches past tile memory and allocates nothing.
std::optional<sdk::DecodedRoutine> read_routine(const SimulatedTile& tile, std::uint32_t entry) {
  if (tile.memory.read32(entry) != sdk::kRoutineMarker) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  // Tries 256, 1024, 4096 bytes and so on, cut at the end of tile memory. A cut read has seen all
  // there is, so if it does not decode either, the search ends.
  for (std::uint32_t size = 256;; size *= 4) {
    const std::uint32_t n = std::min(size, ipu_driver::kTileMemoryEnd - entry);
    bytes.resize(n);
    tile.memory.read(entry, bytes);
    if (auto decoded = sdk::decode_routine(bytes)) return decoded;
    if (n < size) return std::nullopt;
  }
}

std::optional<RoutineOutcome> call_routine(SimulatedTile& tile, std::uint32_t entry) {
  const auto routine = read_routine(tile, entry);
  if (!routine) return std::nullopt;
  const std::string_view name = routine->body.name;
  SimulatedContext& c = tile.contexts[0];
  std::uint64_t& cycles = tile.supervisor.cycles;
  const auto fail = [&] {
    raise_exception(tile, kExceptionInvalidAddress);
    return RoutineOutcome::Stopped;
  };

  // The program's address comes from a symbol linked into the routine, not from a register. Since
  // the program counter is set here, the caller must not go on after the call.
  if (name == "tavrin_static_start") {
    const auto program = reference(*routine, "tavrin_static_program");
    if (!program) {
      raise_exception(tile, kExceptionInvalidInstruction);
      return RoutineOutcome::Stopped;
    }
    c.m[11] = kFrameTop;
    // Unlike the program symbol, this one may be absent without raising an exception.
    tile.supervisor.host_staging = reference(*routine, "tavrin_static_host_staging");
    c.pc = *program;
    return RoutineOutcome::Jumped;
  }
  if (name == "tavrin_static_complete") {
    tile.memory.write32(kCompletionAddress, 1);
    c.state = kStateHalted;
    tile.supervisor.started = false;
    return RoutineOutcome::Halted;
  }
  if (name == "tavrin_static_worker_barrier") return RoutineOutcome::Returned;
  if (name == "tavrin_static_host_run" || name == "tavrin_static_repeat_call") {
    // The phases run device-wide with the host's acknowledgements; the
    // supervisor waits until the last one of the run has completed.
    HostPhaseRun run;
    // The two routines differ in their registers: a host run has its table in register 3 and the
    // program in 4, while a repeat call has the program in 3 and no table.
    run.active = name == "tavrin_static_host_run";
    run.phases = arg(tile, 2);
    run.program = run.active ? arg(tile, 4) : arg(tile, 3);
    run.run_table = run.active ? arg(tile, 3) : 0;
    // An empty run returns before the address checks and never puts the supervisor in the waiting
    // state.
    if (run.phases == 0) return RoutineOutcome::Returned;
    // The run table takes 12 bytes per phase, so 5 phases need 60 bytes within tile memory.
    if (!in_memory(run.program, 4) || run.program % 4 != 0 ||
        (run.active && !in_memory(run.run_table, 12ull * run.phases))) {
      return fail();
    }
    tile.supervisor.host = run;
    tile.supervisor.wait = SupervisorState::Wait::Host;
    return RoutineOutcome::Waiting;
  }
  if (name == "tavrin_static_sample_cycle") {
    const std::uint32_t address = arg(tile, 2);
    if (!in_memory(address, 4) || address % 4 != 0) return fail();
    // Only the low 32 bits are kept, so the difference of two samples is right modulo 2^32.
    tile.memory.write32(address, static_cast<std::uint32_t>(cycles));
    return RoutineOutcome::Returned;
  }
  if (name == "tavrin_static_patch_row") return patch_row(tile) ? RoutineOutcome::Returned : fail();
  if (name == "static_patch_repeat_tables") return patch_words(tile, false) ? RoutineOutcome::Returned : fail();
  if (name == "static_patch_repeat_arithmetic") return patch_words(tile, true) ? RoutineOutcome::Returned : fail();

  // Copies: destination in register 2, source in 3, their arguments after.
  if (name == "static_copy_u16" || name == "static_copy_u32") {
    const std::uint32_t element = name == "static_copy_u16" ? 2 : 4;
    const std::uint64_t bytes = std::uint64_t{arg(tile, 4)} * element;
    if (!copy_bytes(tile, arg(tile, 2), arg(tile, 3), bytes)) return fail();
    // The cost is per element plus a fixed part: 10 elements cost 1402 cycles as u16 and 334 as
    // u32.
    cycles += element == 2 ? 129 * (bytes / 2) + 112 : 23 * (bytes / 4) + 104;
    return RoutineOutcome::Returned;
  }
  if (name == "copy_u64") {
    // The count arrives split into groups of six words and a remainder: 2 and 3 mean 15 words, or
    // 120 bytes, charged as 3 groups, 282 cycles.
    const std::uint64_t words = 6ull * arg(tile, 4) + arg(tile, 5);
    if (!copy_bytes(tile, arg(tile, 2), arg(tile, 3), 8 * words)) return fail();
    cycles += 12 * ceil_div(words, 6) + 246;
    return RoutineOutcome::Returned;
  }
  if (name == "copy_strided_u32" || name == "copy_strided_u64") {
    const std::uint32_t element = name == "copy_strided_u32" ? 4 : 8;
    if (!strided_copy(tile, element)) return fail();
    // Rows are charged in whole groups of six: 7 rows of 4 elements cost 12 * 14 + 294 = 462
    // cycles, for either element size.
    cycles += 6 * ceil_div(arg(tile, 5), 6) * (2ull * arg(tile, 4) + 6) + 294;
    return RoutineOutcome::Returned;
  }
  // Checks and delays as generated tile code calls them: the site in
  // register 2, the address operands after it, then the counts.
  if (name == "static_assert_equal_u32") {
    const std::uint64_t bytes = 4ull * arg(tile, 5);
    if (!in_memory(arg(tile, 3), bytes) || !in_memory(arg(tile, 4), bytes)) return fail();
    std::vector<std::uint8_t> received(bytes), expected(bytes);
    tile.memory.read(arg(tile, 3), received);
    tile.memory.read(arg(tile, 4), expected);
    // Charged before the comparison, so a failed check costs as much as a passed one: 36 cycles
    // for 8 words.
    cycles += 2 * (bytes / 4) + 20;
    // A mismatch keeps the tile from completing: it stops where it checked.
    if (received != expected) {
      raise_exception(tile, kExceptionInvalidOperand);
      return RoutineOutcome::Stopped;
    }
    return RoutineOutcome::Returned;
  }
  if (name == "static_worker_delay") {
    // Six worker slots each run one loop iteration per supervisor round.
    cycles += 6ull * arg(tile, 4) + 20;
    return RoutineOutcome::Returned;
  }
  // Fill: output in register 2, then whole 48-byte groups and 8-byte words.
  if (name == "fill_zero_u64") {
    // 2 groups and 3 words clear 120 bytes.
    const std::uint64_t bytes = 48ull * arg(tile, 3) + 8ull * arg(tile, 4);
    if (!in_memory(arg(tile, 2), bytes)) return fail();
    tile.memory.write(arg(tile, 2), std::vector<std::uint8_t>(bytes, 0));
    cycles += card::cycles::fill_zero(arg(tile, 3), arg(tile, 4));
    return RoutineOutcome::Returned;
  }
  if (auto outcome = run_kernel(tile, *routine)) return outcome;
  // A routine this device cannot carry out must not pass for one that ran.
  raise_exception(tile, kExceptionInvalidInstruction);
  return RoutineOutcome::Stopped;
}

}  // namespace stand_ins::device
