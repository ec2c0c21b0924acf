// Implements ipu-driver/device.h.
// Tile debug access: run states, the context hold and single instructions
// through the tile debug interface, and the memory and register reads and
// writes built on them.
#include <chrono>

#include "ipu-driver/device.h"
#include "ipu-driver/requests.h"
#include "support/arith.h"

namespace ipu_driver {

namespace {

using namespace std::chrono_literals;
namespace reg = debug_block;

// Limits both polling loops: the wait for a busy instruction and the wait for a context to stop.
constexpr std::chrono::nanoseconds kBusyWaitLimit = 100ms;

std::uint32_t block_of(std::uint16_t tile) { return kTileDebugBase + kTileDebugBlockBytes * std::uint32_t{tile}; }

// A tile above 5119 names the offset the operation would have touched.
std::expected<std::uint32_t, DriverError> checked_block(std::uint16_t tile, std::uint32_t register_offset) {
  // Computed before the range check because the message needs it too: tile 5120 with the exception
  // clear register gives 0x80000 + 0x18 = 0x80018.
  const std::uint32_t block = block_of(tile);
  if (tile >= kDebugTiles) {
    return std::unexpected(DriverError::invalid(fmt::format("configuration offset 0x{:x}", block + register_offset)));
  }
  return block;
}

// Guards the shifts by context number. Contexts 0 to 6 use bits 0 to 13 of the state word, so 7
// would read bits 14 and 15, which belong to no context.
std::expected<void, DriverError> check_context(std::uint32_t context) {
  if (context >= kTileContexts) return std::unexpected(DriverError::invalid("tile context out of range"));
  return {};
}

// The whole word must fit, so 0xe7ffc passes and 0xe8000 does not. Subtracting 4 from the constant
// avoids adding to an address near 2^32, where the sum would wrap.
bool valid_word_address(std::uint32_t address) {
  return address % 4 == 0 && address >= kTileMemoryStart && address <= kTileMemoryEnd - 4;
}

// `first`, then `next` if it succeeded (the library has no monadic forms yet).
template <class F>
auto then(std::expected<void, DriverError> first, F&& next) -> decltype(next()) {
  // On an error the next step is not called, so nested uses run strictly in order and stop at the
  // first failure.
  if (!first) return std::unexpected(std::move(first.error()));
  return next();
}

// The first error of the main steps wins; a restore error shows only after
// main steps that succeeded.
template <class T>
std::expected<T, DriverError> combine(std::expected<T, DriverError> main, std::expected<void, DriverError> restore) {
  // Both arguments are evaluated by the time this runs, so the restore has been attempted even if
  // the main steps failed.
  if (main && !restore) return std::unexpected(std::move(restore.error()));
  return main;
}

}  // namespace

// ---- single instructions ----

std::expected<void, DriverError> Device::execute(std::uint32_t block, std::uint32_t context,
                                                 std::uint32_t instruction) {
  // The instruction goes last, once the command and context registers say how and where it runs. A
  // tile has a single set of these registers for its contexts, so callers hold debug_mutex_ across
  // the sequence and across the data register access that goes with it.
  write32(block + reg::kCommand, tdi::kCommand);
  write32(block + reg::kContext, context);
  write32(block + reg::kInstruction, instruction);
  const auto start = now();
  std::uint32_t status = read32(block + reg::kStatus);
  while ((status & reg::kStatusBusy) != 0) {
    // Reached only after a busy status, so the status is read at least once and an instruction
    // that has already finished is not reported as late.
    if (now() - start >= kBusyWaitLimit) return std::unexpected(DriverError::timeout("TDI instruction"));
    status = read32(block + reg::kStatus);
  }
  // The error mask 0x7 covers the three bits below the busy bit, which is clear by now. The
  // message shows the whole status word.
  if ((status & reg::kStatusError) != 0) {
    return std::unexpected(DriverError::invalid(fmt::format("TDI instruction failed with status 0x{:x}", status)));
  }
  return {};
}

// Reads M register m in two steps: the instruction copies it to the data register, then the host
// reads that register. After a failed instruction the data register is not read, as it need not
// hold the wanted value.
std::expected<std::uint32_t, DriverError> Device::put(std::uint32_t block, std::uint32_t context, std::uint32_t m) {
  if (auto r = execute(block, context, tdi::put_m(m)); !r) return std::unexpected(std::move(r.error()));
  return read32(block + reg::kData);
}

// The reverse of put: the value goes into the data register first, and an instruction such as
// kGetM0 or kGetM1 then moves it into the context. With the order swapped, the instruction would
// pick up whatever the data register held before.
std::expected<void, DriverError> Device::get(std::uint32_t block, std::uint32_t context, std::uint32_t value,
                                             std::uint32_t instruction) {
  write32(block + reg::kData, value);
  return execute(block, context, instruction);
}

// Runs one raw instruction with no hold, no saved registers and no check of the context number;
// the caller is responsible for all three. The lock only keeps the instruction from mixing with
// other debug sequences.
std::expected<void, DriverError> Device::execute_tile_instruction(std::uint16_t tile, std::uint32_t context,
                                                                  std::uint32_t instruction) {
  auto block = checked_block(tile, reg::kCommand);
  if (!block) return std::unexpected(std::move(block.error()));
  std::lock_guard lock(debug_mutex_);
  return execute(*block, context, instruction);
}

// ---- plain register reads ----

std::expected<std::uint32_t, DriverError> Device::tile_context_state(std::uint16_t tile, std::uint32_t context) {
  if (auto r = check_context(context); !r) return std::unexpected(std::move(r.error()));
  auto block = checked_block(tile, reg::kContextState);
  if (!block) return std::unexpected(std::move(block.error()));
  // Two bits per context, so context 3 is found in bits 6 and 7. The hold treats 1 as running and
  // both 2 and 3 as stopped.
  return (read32(*block + reg::kContextState) >> (2 * context)) & 3;
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, DriverError> Device::tile_exchange_state(std::uint16_t tile) {
  auto block = checked_block(tile, reg::kExchangeState0);
  if (!block) return std::unexpected(std::move(block.error()));
  // These are two separate reads, so the exchange state may change between them.
  const std::uint32_t first = read32(*block + reg::kExchangeState0);
  return std::pair{first, read32(*block + reg::kExchangeState1)};
}

std::expected<TileExchangeReceiveError, DriverError> Device::tile_exchange_receive_error(std::uint16_t tile) {
  auto block = checked_block(tile, reg::kContextState);
  if (!block) return std::unexpected(std::move(block.error()));
  // Three bits give 0 to 7, and each of these values has an enumerator.
  return static_cast<TileExchangeReceiveError>((read32(*block + reg::kContextState) >> 27) & 7);
}

std::expected<void, DriverError> Device::clear_tile_exception(std::uint16_t tile, std::uint32_t context) {
  if (auto r = check_context(context); !r) return r;
  auto block = checked_block(tile, reg::kExceptionClear);
  if (!block) return std::unexpected(std::move(block.error()));
  write32(*block + reg::kExceptionClear, 1u << context);
  return {};
}

// ---- the context hold ----

std::expected<Device::Hold, DriverError> Device::hold_context(std::uint32_t block, std::uint32_t context,
                                                              bool allow_inactive) {
  const std::uint32_t state = (read32(block + reg::kContextState) >> (2 * context)) & 3;
  // The full mask is saved before it is changed, so that the release can put back stop bits
  // belonging to other contexts.
  Hold hold{false, read32(block + reg::kStopMask), 1u << context};
  // With allow_inactive only state 1 is stopped, and an inactive worker in state 0 is used as it
  // is. Without it, state 0 needs a stop as well, because its upper bit is clear.
  const bool needs_stop = allow_inactive ? state == 1 : (state & 2) == 0;
  if (!needs_stop) return hold;
  write32(block + reg::kStopMask, hold.saved_mask | hold.bit);
  // Must be set before the wait: the timeout path calls release_context, which does nothing while
  // this is false, and the stop request would stay in the mask.
  hold.stopped = true;
  const auto start = now();
  // Waits for the upper bit of the context's pair, so state 2 and state 3 both end the loop. For
  // context 1 that is bit 3.
  while (((read32(block + reg::kContextState) >> (2 * context + 1)) & 1) == 0) {
    if (now() - start >= kBusyWaitLimit) {
      release_context(block, hold);
      return std::unexpected(DriverError::timeout("stopping tile context"));
    }
  }
  return hold;
}

// Undoes hold_context, and does nothing if the context was usable without a stop.
void Device::release_context(std::uint32_t block, const Hold& hold) {
  if (!hold.stopped) return;
  write32(block + reg::kStopMask, hold.saved_mask);
  // If the saved mask already asked this context to stop, it is meant to stay stopped and its
  // exception is left in place. Otherwise the clear follows once the stop bit is gone from the
  // mask.
  if ((hold.saved_mask & hold.bit) == 0) write32(block + reg::kExceptionClear, hold.bit);
}

// Runs access between hold and release. Its result is kept in a local, so the release happens
// after an error as well; if the hold fails, access is not run and hold_context has already
// withdrawn its request. The caller must own debug_mutex_, since the release writes the saved mask
// back whole and would wipe out a stop bit set by another hold in between.
template <class T, class F>
std::expected<T, DriverError> Device::with_hold(std::uint32_t block, std::uint32_t context, bool allow_inactive,
                                                F&& access) {
  auto hold = hold_context(block, context, allow_inactive);
  if (!hold) return std::unexpected(std::move(hold.error()));
  std::expected<T, DriverError> result = access();
  release_context(block, *hold);
  return result;
}

// ---- register reads through instructions ----

std::expected<std::uint32_t, DriverError> Device::read_tile_m_register(std::uint16_t tile, std::uint32_t context,
                                                                       std::uint32_t index) {
  if (auto r = check_context(context); !r) return std::unexpected(std::move(r.error()));
  auto block = checked_block(tile, reg::kContextState);
  if (!block) return std::unexpected(std::move(block.error()));
  std::lock_guard lock(debug_mutex_);
  return with_hold<std::uint32_t>(*block, context, false, [&]() -> std::expected<std::uint32_t, DriverError> {
    // The register number fills bits 20 to 23 of the instruction word. An index of 16 would carry
    // out of them and turn 0x43008070 into 0x44008070, a different instruction.
    if (index > 15) return std::unexpected(DriverError::invalid("M register index out of range"));
    // Nothing is saved or restored here, as put only copies the register out.
    return put(*block, context, index);
  });
}

std::expected<std::uint32_t, DriverError> Device::read_tile_special_in_context(std::uint16_t tile,
                                                                               std::uint32_t context,
                                                                               std::uint32_t instruction,
                                                                               bool allow_inactive) {
  if (auto r = check_context(context); !r) return std::unexpected(std::move(r.error()));
  auto block = checked_block(tile, reg::kContextState);
  if (!block) return std::unexpected(std::move(block.error()));
  std::lock_guard lock(debug_mutex_);
  return with_hold<std::uint32_t>(*block, context, allow_inactive, [&]() -> std::expected<std::uint32_t, DriverError> {
    // The special value is fetched by way of m0, so m0 is saved first. If that fails, nothing has
    // been overwritten yet and there is nothing to restore.
    auto saved_m0 = put(*block, context, 0);
    if (!saved_m0) return saved_m0;
    std::expected<std::uint32_t, DriverError> result = then(execute(*block, context, instruction), [&] {
      return put(*block, context, 0);
    });
    // The restoring get runs as an argument, whatever result holds, so m0 gets its old value back
    // after a failed instruction too.
    return combine(std::move(result), get(*block, context, *saved_m0, tdi::kGetM0));
  });
}

// Passing false means that a context in state 0 is also stopped for the read, not just a running
// one.
std::expected<std::uint32_t, DriverError> Device::read_tile_program_counter(std::uint16_t tile, std::uint32_t context) {
  return read_tile_special_in_context(tile, context, tdi::kGetProgramCounter, false);
}

std::expected<std::uint32_t, DriverError> Device::read_tile_context_status(std::uint16_t tile, std::uint32_t context) {
  return read_tile_special_in_context(tile, context, tdi::kGetContextStatus, false);
}

// ---- tile memory ----

std::expected<std::uint32_t, DriverError> Device::read_word_steps(std::uint32_t block, std::uint32_t context,
                                                                  std::uint32_t address) {
  // The address goes into m1, the load leaves the word in m0, and put brings it to the host. Both
  // registers are overwritten, so callers that must preserve them save and restore them around
  // this call.
  return then(then(get(block, context, address, tdi::kGetM1), [&] { return execute(block, context, tdi::kLoad); }),
              [&] { return put(block, context, 0); });
}

// Skips the hold, the saving of m0 and m1, and the checks of address and context. The caller must
// have the context stopped already and must expect both registers to change.
std::expected<std::uint32_t, DriverError> Device::read_tile_word_without_save(std::uint16_t tile,
                                                                              std::uint32_t context,
                                                                              std::uint32_t address) {
  auto block = checked_block(tile, reg::kData);
  if (!block) return std::unexpected(std::move(block.error()));
  std::lock_guard lock(debug_mutex_);
  return read_word_steps(*block, context, address);
}

std::expected<std::uint32_t, DriverError> Device::read_tile_word_from_context(std::uint16_t tile,
                                                                              std::uint32_t context,
                                                                              std::uint32_t address,
                                                                              bool allow_inactive) {
  if (!valid_word_address(address)) {
    return std::unexpected(DriverError::invalid(fmt::format("invalid tile memory address 0x{:x}", address)));
  }
  if (auto r = check_context(context); !r) return std::unexpected(std::move(r.error()));
  auto block = checked_block(tile, reg::kContextState);
  if (!block) return std::unexpected(std::move(block.error()));
  std::lock_guard lock(debug_mutex_);
  return with_hold<std::uint32_t>(*block, context, allow_inactive, [&]() -> std::expected<std::uint32_t, DriverError> {
    auto m0 = put(*block, context, 0);
    if (!m0) return m0;
    // Both saves come before read_word_steps, which overwrites m0 and m1. Saving changes neither
    // register, so a failure here can return without a restore.
    auto m1 = put(*block, context, 1);
    if (!m1) return m1;
    auto word = read_word_steps(*block, context, address);
    // Done even if the read failed, because m1 may already hold the address by then.
    auto restore = then(get(*block, context, *m1, tdi::kGetM1), [&] {
      return get(*block, context, *m0, tdi::kGetM0);
    });
    return combine(std::move(word), std::move(restore));
  });
}

// Reads through the supervisor, context 0, which is stopped for the access unless it already is.
std::expected<std::uint32_t, DriverError> Device::read_tile_word(std::uint16_t tile, std::uint32_t address) {
  return read_tile_word_from_context(tile, 0, address, false);
}

std::expected<void, DriverError> Device::write_tile_word(std::uint16_t tile, std::uint32_t context,
                                                         std::uint32_t address, std::uint32_t value,
                                                         bool allow_inactive) {
  if (!valid_word_address(address)) return std::unexpected(DriverError::invalid("tile memory write address is invalid"));
  if (auto r = check_context(context); !r) return r;
  auto block = checked_block(tile, reg::kContextState);
  if (!block) return std::unexpected(std::move(block.error()));
  std::lock_guard lock(debug_mutex_);
  return with_hold<void>(*block, context, allow_inactive, [&]() -> std::expected<void, DriverError> {
    auto m0 = put(*block, context, 0);
    if (!m0) return std::unexpected(std::move(m0.error()));
    auto m1 = put(*block, context, 1);
    if (!m1) return std::unexpected(std::move(m1.error()));
    // The store takes its address from m1 and its value from m0, so both must be loaded before it
    // executes.
    auto store = then(then(get(*block, context, address, tdi::kGetM1),
                           [&] { return get(*block, context, value, tdi::kGetM0); }),
                      [&] { return execute(*block, context, tdi::kStore); });
    auto restore = then(get(*block, context, *m1, tdi::kGetM1), [&] {
      return get(*block, context, *m0, tdi::kGetM0);
    });
    return combine(std::move(store), std::move(restore));
  });
}

// A context that is not stopped yet is held for the write rather than rejected.
std::expected<void, DriverError> Device::write_tile_word_from_stopped_context(std::uint16_t tile,
                                                                              std::uint32_t context,
                                                                              std::uint32_t address,
                                                                              std::uint32_t value) {
  return write_tile_word(tile, context, address, value, false);
}

std::expected<std::vector<std::uint32_t>, DriverError> Device::read_tile_words_at_addresses_from_inactive_context(
    std::uint16_t tile, std::uint32_t context, std::span<const std::uint32_t> addresses) {
  using Words = std::vector<std::uint32_t>;
  if (context == 0) {
    return std::unexpected(DriverError::invalid("inactive SRAM diagnostic requires a worker context"));
  }
  // The whole list is checked before the lock and the first register access, so a bad entry means
  // that no context was stopped and no word was read.
  for (std::uint32_t address : addresses) {
    if (!valid_word_address(address)) {
      return std::unexpected(DriverError::invalid("invalid tile memory address in diagnostic read"));
    }
  }
  if (auto r = check_context(context); !r) return std::unexpected(std::move(r.error()));
  auto block = checked_block(tile, reg::kContextState);
  if (!block) return std::unexpected(std::move(block.error()));
  std::lock_guard lock(debug_mutex_);
  return with_hold<Words>(*block, context, true, [&]() -> std::expected<Words, DriverError> {
    // One save and one restore serve the whole list, and the context stays held until the last
    // word is read. An empty list still goes through the hold, the save and the restore.
    auto m0 = put(*block, context, 0);
    if (!m0) return std::unexpected(std::move(m0.error()));
    auto m1 = put(*block, context, 1);
    if (!m1) return std::unexpected(std::move(m1.error()));
    std::expected<Words, DriverError> words{Words{}};
    words->reserve(addresses.size());
    for (std::uint32_t address : addresses) {
      auto word = read_word_steps(*block, context, address);
      if (!word) {
        // Replaces the words read so far, so the caller gets either the full list or an error. The
        // break leads on to the restore below.
        words = std::unexpected(std::move(word.error()));
        break;
      }
      words->push_back(*word);
    }
    auto restore = then(get(*block, context, *m1, tdi::kGetM1), [&] {
      return get(*block, context, *m0, tdi::kGetM0);
    });
    return combine(std::move(words), std::move(restore));
  });
}

std::expected<std::vector<std::uint32_t>, DriverError> Device::read_tile_words_from_inactive_context(
    std::uint16_t tile, std::uint32_t context, std::uint32_t start, std::uint32_t count) {
  if (context == 0) {
    return std::unexpected(DriverError::invalid("inactive SRAM diagnostic requires a worker context"));
  }
  // The largest count whose byte size fits in 32 bits: 4 * 0x3FFFFFFF = 0xFFFFFFFC, while one more
  // would wrap to 0.
  if (count > 0x3FFFFFFF) return std::unexpected(DriverError::invalid("tile diagnostic size overflow"));
  std::uint32_t end = 0;
  if (support::add_overflows(start, 4 * count, end)) {
    return std::unexpected(DriverError::invalid("tile diagnostic range overflow"));
  }
  // The end is exclusive, so a range may finish exactly at kTileMemoryEnd. Checking the start for
  // alignment is enough, as the words lie 4 bytes apart. The bounds also cap the vector below at
  // 0x9c000 / 4 = 159744 entries.
  if (start % 4 != 0 || start < kTileMemoryStart || end > kTileMemoryEnd) {
    return std::unexpected(DriverError::invalid(fmt::format("invalid tile memory range 0x{:x}..0x{:x}", start, end)));
  }
  std::vector<std::uint32_t> addresses(count);
  for (std::uint32_t i = 0; i < count; ++i) addresses[i] = start + 4 * i;
  // The context range, the tile and the locking are left to this call.
  return read_tile_words_at_addresses_from_inactive_context(tile, context, addresses);
}

}  // namespace ipu_driver
