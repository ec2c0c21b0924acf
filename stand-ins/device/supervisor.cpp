/*
 * Interprets one tile's supervisor program word by word on context 0. run_supervisor fetches the
 * word at the program counter, execute decodes and applies it, and the returned Flow says whether
 * the counter steps, was already set, or the run ends. A sync or exchange row leaves a wait in the
 * tile's supervisor state, and nothing more runs until that wait is cleared. Faults go through
 * raise_exception, after which resume_if_cleared can continue from the same program counter.
 * start_supervisor must come first.
 */
#include "stand-ins/device/supervisor.h"

#include "ipu-driver/tile_state.h"
#include "stand-ins/device/routines.h"
#include "stand-ins/sdk/routine.h"

namespace stand_ins::device {

namespace {

constexpr std::uint32_t kFrameRegister = 11;

// The last address accepted is kTileMemoryEnd - 4, so the whole word lies inside tile memory.
bool valid_code_address(std::uint32_t address) {
  return address % 4 == 0 && address >= ipu_driver::kTileMemoryStart && address <= ipu_driver::kTileMemoryEnd - 4;
}

std::uint32_t& reg(SimulatedTile& tile, std::uint32_t index) { return tile.contexts[0].m[index & 0xF]; }

bool is_sync(std::uint32_t word) { return (word & 0xFFFFFF00u) == 0x41800000u; }

// Next steps the program counter by 4, Continue means it already holds the target, and Block ends
// the run with the counter left as it is.
enum class Flow : std::uint8_t { Next, Continue, Block };

// A call: a routine runs at once; anything else is an exchange row, which
// the device runs with the rows of every other tile.
Flow call(SimulatedTile& tile, std::uint32_t target) {
  SimulatedContext& c = tile.contexts[0];
  if (!valid_code_address(target)) {
    raise_exception(tile, kExceptionInvalidProgramCounter);
    return Flow::Block;
  }
  if (auto outcome = call_routine(tile, target)) {
    switch (*outcome) {
      case RoutineOutcome::Returned:
        return Flow::Next;
      case RoutineOutcome::Waiting:
        // Block does not step the counter, so it moves past the call here; otherwise the call
        // would run again after the wait.
        c.pc += 4;
        return Flow::Block;
      case RoutineOutcome::Jumped:
        return Flow::Continue;
      case RoutineOutcome::Halted:
      case RoutineOutcome::Stopped:
        return Flow::Block;
    }
  }
  // The row runs once every tile is ready; the supervisor then goes on
  // after the call.
  c.pc += 4;
  SupervisorState& s = tile.supervisor;
  // A row that opens with a sync is recorded from the word after it, with row_after_sync set, so
  // the sync is waited for first.
  if (is_sync(tile.memory.read32(target))) {
    s.wait = SupervisorState::Wait::Sync;
    s.row = target + 4;
    s.row_after_sync = true;
  } else {
    s.wait = SupervisorState::Wait::Row;
    s.row = target;
  }
  return Flow::Block;
}

bool frame_slot(SimulatedTile& tile, std::uint32_t slot, std::uint32_t& address) {
  // The sum is taken in 64 bits, so a base near the top of the 32-bit range fails the bounds check
  // instead of wrapping.
  const std::uint64_t at = std::uint64_t{reg(tile, kFrameRegister)} + 4 * std::uint64_t{slot};
  address = static_cast<std::uint32_t>(at);
  if (at % 4 != 0 || at < kFrameFloor || at + 4 > kFrameTop) {
    raise_exception(tile, kExceptionInvalidAddress);
    return false;
  }
  return true;
}

Flow execute(SimulatedTile& tile, std::uint32_t w) {
  SimulatedContext& c = tile.contexts[0];
  SupervisorState& s = tile.supervisor;
  if (w == sdk::kRoutineMarker) {
    // Entered, not called (the runtime's entry): there is nothing to return to.
    const auto outcome = call_routine(tile, c.pc);
    if (outcome == RoutineOutcome::Jumped) return Flow::Continue;
    if (outcome == RoutineOutcome::Returned || outcome == RoutineOutcome::Waiting) {
      raise_exception(tile, kExceptionInvalidProgramCounter);
    }
    // Without an outcome the word is decoded below like any other.
    if (outcome) return Flow::Block;
  }
  const std::uint32_t d = (w >> 20) & 0xF;
  const std::uint32_t r = (w >> 16) & 0xF;
  // The low 20 bits are the value: 0x19B12345 puts 0x12345 into register 11.
  if ((w & 0xFF000000u) == 0x19000000u) {  // setzi
    reg(tile, d) = w & 0xFFFFF;
    return Flow::Next;
  }
  if ((w & 0xFF00FFFFu) == 0x4200A00Cu) {  // shift left by 12
    reg(tile, d) = reg(tile, r) << 12;
    return Flow::Next;
  }
  // The immediate is sign-extended before the add, so 0xFFF8 subtracts 8.
  if ((w & 0xFF000000u) == 0x22000000u) {  // add a signed 16-bit immediate
    reg(tile, d) = reg(tile, r) + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(w & 0xFFFF)));
    return Flow::Next;
  }
  // Bits 16 to 19 name the destination: 0x01B3F002 loads register 3 from register 11 plus 8.
  if ((w & 0xFFF0F000u) == 0x01B0F000u) {  // load a frame slot
    std::uint32_t address = 0;
    if (!frame_slot(tile, w & 0xFFF, address)) return Flow::Block;
    reg(tile, r) = tile.memory.read32(address);
    return Flow::Next;
  }
  if ((w & 0xFFFFF000u) == 0x4FB0F000u) {  // store register 0 into a frame slot
    std::uint32_t address = 0;
    if (!frame_slot(tile, w & 0xFFF, address)) return Flow::Block;
    tile.memory.write32(address, reg(tile, 0));
    return Flow::Next;
  }
  // The masks fix the tested register to 0 or 2. The target is checked only when the branch is
  // taken.
  if ((w & 0xFFF80000u) == 0x13000000u || (w & 0xFFF80000u) == 0x13200000u) {  // brz
    if (reg(tile, d) != 0) return Flow::Next;
    const std::uint32_t target = (w & 0x7FFFF) << 2;
    if (!valid_code_address(target)) {
      raise_exception(tile, kExceptionInvalidProgramCounter);
      return Flow::Block;
    }
    c.pc = target;
    return Flow::Continue;
  }
  if (w == 0x43000000u) {  // jump to register 0
    const std::uint32_t target = reg(tile, 0);
    if (!valid_code_address(target)) {
      raise_exception(tile, kExceptionInvalidProgramCounter);
      return Flow::Block;
    }
    c.pc = target;
    return Flow::Continue;
  }
  const std::uint32_t call_form = w & 0xFFF80000u;
  if (call_form == 0x18900000u || call_form == 0x18A00000u || call_form == 0x18700000u) {
    return call(tile, (w & 0x7FFFF) << 2);
  }
  // Exchange register writes: register 8 into 0xA0, 0xA1, 0xA3, 0xA4 and
  // 0xA6; register 15 or 6 into 0xA7.
  const std::uint32_t xr = w & 7;
  if ((w & 0xFFFFFFF8u) == 0x438080A0u ? xr != 2 && xr != 5 && xr != 7 : w == 0x43F080A7u || w == 0x436080A7u) {
    s.exchange[xr] = reg(tile, d);
    return Flow::Next;
  }
  if (w == 0x40C00000u) return Flow::Next;  // boundary word of a tile that sits a phase out
  // Stepping past the sync first lets the supervisor go on after it once the wait is cleared.
  if (w == 0x41800001u || w == 0x41800003u) {  // the phase-entry sync
    c.pc += 4;
    s.wait = SupervisorState::Wait::Sync;
    s.row_after_sync = false;
    return Flow::Block;
  }
  // The low bit picks the breakpoint: 0x41801001 raises code 3. The counter stays here, so the
  // replacement word is what runs next.
  if ((w & 0xFFFFFFFEu) == 0x41801000u) {  // checkpoint: stop until the word is replaced
    raise_exception(tile, kExceptionPatchedBreak0 + (w & 1));
    return Flow::Block;
  }
  raise_exception(tile, kExceptionInvalidInstruction);
  return Flow::Block;
}

}  // namespace

void raise_exception(SimulatedTile& tile, std::uint32_t code) {
  SimulatedContext& c = tile.contexts[0];
  c.state = kStateStopped;
  // Only bits 4 to 7 change: code 10 becomes 0xA0 and the other status bits survive.
  c.status = (c.status & ~0xF0u) | ((code & 0xF) << 4);
  tile.supervisor.wait = SupervisorState::Wait::None;
}

void start_supervisor(SimulatedTile& tile, std::uint32_t pc) {
  SimulatedContext& c = tile.contexts[0];
  c.m = {};
  c.pc = pc;
  c.status = 0;
  c.state = kStateRunning;
  // Drops any wait, exchange registers and cycle count of an earlier run; started is set
  // afterwards because this assignment overwrites it.
  tile.supervisor = SupervisorState{};
  tile.supervisor.started = true;
}

bool supervisor_runnable(const SimulatedTile& tile) {
  return tile.supervisor.started && tile.contexts[0].state == kStateRunning &&
         tile.supervisor.wait == SupervisorState::Wait::None;
}

bool resume_if_cleared(SimulatedTile& tile) {
  SimulatedContext& c = tile.contexts[0];
  // The exception codes are all nonzero, so a zero field on a stopped context means the exception
  // was cleared.
  if (!tile.supervisor.started || c.state != kStateStopped || (c.status & 0xF0u) != 0) return false;
  c.state = kStateRunning;
  return true;
}

std::size_t run_supervisor(SimulatedTile& tile, std::size_t budget) {
  SimulatedContext& c = tile.contexts[0];
  std::size_t ran = 0;
  while (ran < budget && supervisor_runnable(tile)) {
    // Checked before every fetch, because stepping past the last word can also leave tile memory.
    if (!valid_code_address(c.pc)) {
      raise_exception(tile, kExceptionInvalidProgramCounter);
      break;
    }
    const std::uint32_t word = tile.memory.read32(c.pc);
    // Counted before execution, so a word that blocks or faults still uses budget and a cycle.
    ++ran;
    ++tile.supervisor.cycles;
    switch (execute(tile, word)) {
      case Flow::Next:
        c.pc += 4;
        break;
      case Flow::Continue:
        break;
      case Flow::Block:
        return ran;
    }
  }
  return ran;
}

}  // namespace stand_ins::device
