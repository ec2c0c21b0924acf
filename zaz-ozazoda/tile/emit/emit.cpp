/*
 * Builds the code of one tile from its step list and returns it as bytes, with the exchange rows
 * the code calls. emit() checks the steps, then has one Emitter append words to a shared TileCode:
 * weight phases once, the invocation loop around input phases, steps and output phases, and the
 * jump to the completion routine. Loop counts and repeat pointers live in frame slots, so a frame
 * must be allocated before its slots are used and released on the way out. Forward branches and
 * table addresses start as placeholders, filled in once their targets are known. The first failure
 * abandons the whole program.
 */
#include "zaz-ozazoda/tile/emit/emit.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "support/error.h"
#include "support/overloaded.h"

namespace zaz_ozazoda::tile::emit {
namespace {

constexpr std::uint32_t kEndOfRow = 0x43A00000;
constexpr std::uint32_t kActiveBoundary = 0x41800003;
constexpr std::uint32_t kInactiveEntry = 0x40C00000;
constexpr std::uint32_t kInactiveBoundary = 0x41800001;
constexpr std::uint32_t kJumpRegister0 = 0x43000000;
// The call and branch forms leave their low 20 bits clear, so a word index below 0x80000 can be
// ORed in without touching the rest of the word.
constexpr std::uint32_t kCallRuntime = 0x18900000;
constexpr std::uint32_t kCallCode = 0x18A00000;
constexpr std::uint32_t kCallBarrier = 0x18700000;
constexpr std::uint32_t kBranchZero0 = 0x13000000;
constexpr std::uint32_t kBranchZero2 = 0x13200000;
constexpr std::uint32_t kLoadSlot = 0x01B0F000;
constexpr std::uint32_t kStoreSlot = 0x4FB0F000;
constexpr std::uint32_t kDecrement0 = 0x2200FFFF;
constexpr std::uint32_t kFrameMove = 0x22BB0000;
// The slot number is ORed into the low 12 bits of the slot forms. Slot 4096 would add only 0x1000,
// a bit that 0xF000 already has set, and the word would quietly address slot 0.
constexpr std::uint32_t kMaxSlot = 4095;
// compute() hands these out from register 3 upwards, register 2 being the output's, so seven of
// them end at register 9.
constexpr std::uint32_t kMaxComputeRegisters = 7;

CodegenError invalid(std::string reason) { return CodegenError::invalid(std::move(reason)); }
std::unexpected<CodegenError> fail(std::string reason) { return std::unexpected(invalid(std::move(reason))); }
// Used when a register, slot, size or address does not fit the field of an instruction word;
// fail() takes the other errors.
std::unexpected<CodegenError> operand(std::string_view reason) {
  return std::unexpected(CodegenError::operand(reason));
}

// The table compares with std::less<>, so a string_view is looked up without building a string. A
// missing name comes back as an error and never as address 0.
std::expected<std::uint32_t, CodegenError> symbol(const SymbolTable& symbols, std::string_view name) {
  const auto found = symbols.find(name);
  if (found == symbols.end()) return fail(fmt::format("missing runtime symbol {}", name));
  return found->second;
}

// Branch and call words hold target / 4, so the low two bits must be zero. 0x200000 / 4 is
// 0x80000, which makes 0x7FFFF the highest index and 0x1FFFFC the highest target.
bool branchable(std::uint32_t target) { return target % 4 == 0 && target < 0x200000; }

std::expected<void, CodegenError> load_slot(TileCode& code, std::uint32_t reg, std::size_t slot) {
  if (reg > 15 || slot > kMaxSlot) return operand("ld32 operand");
  code.push(kLoadSlot | (reg << 16) | static_cast<std::uint32_t>(slot));
  return {};
}

std::expected<void, CodegenError> store_slot(TileCode& code, std::size_t slot) {
  // The stored value is the one in register 0, so callers set or load that register just before.
  if (slot > kMaxSlot) return operand("st32 operand");
  code.push(kStoreSlot | static_cast<std::uint32_t>(slot));
  return {};
}

// Points the branch placeholder at `position` to the next word.
std::expected<void, CodegenError> branch_here(TileCode& code, std::size_t position, std::uint32_t form) {
  // Has to run after the last word to be skipped has been pushed, as the target is the address of
  // the next word. With the next word at 0x4C100 the placeholder becomes form | 0x13040.
  auto exit = code.next_address();
  if (!exit) return std::unexpected(std::move(exit.error()));
  if (!branchable(*exit)) return operand("brz operand");
  code.at(position) = form | (*exit >> 2);
  return {};
}

// Adds `value` to register `reg` in signed 16-bit pieces.
void add_signed(TileCode& code, std::uint32_t reg, std::int64_t value) {
  // The immediate is a signed 16-bit field, so larger values take several words: 0x9000 becomes
  // 0x7FFF and 0x1001, and -40000 becomes -32768 and -7232. Each piece has the sign of the
  // remainder and is never zero, so the loop ends; zero emits nothing.
  while (value != 0) {
    const std::int64_t piece = std::clamp<std::int64_t>(value, -0x8000, 0x7FFF);
    code.push(0x22000000 | (reg << 20) | (reg << 16) | (static_cast<std::uint32_t>(piece) & 0xFFFF));
    value -= piece;
  }
}

// Tells validation and emission which repeat surrounds a step; the default value means none. Only
// emission fills in first_slot, since validation does not look at it.
struct RepeatContext {
  bool inside = false;
  std::size_t pointers = 0;
  std::uint32_t count = 0;
  std::optional<std::size_t> first_slot;  // the first-iteration flag's frame slot
};

// ---- validation -------------------------------------------------------------

bool pointer_available(const storage::TileAddress& address, const RepeatContext& context) {
  // An absolute address can be used anywhere. A relative one names a pointer of the enclosing
  // repeat by index, so it needs a repeat with more than `base` pointers.
  const auto relative = address.relative_address();
  return !relative || (context.inside && relative->base < context.pointers);
}

// Declared ahead because a repeat step validates its body through the same function.
std::expected<void, CodegenError> validate(std::span<const TileStep> steps, const RepeatContext& context);

std::expected<void, CodegenError> validate_exchange(const TileStep::Exchange& e, const RepeatContext& context) {
  const std::vector<std::uint32_t>& words = e.words;
  // A row must end with the end word and may hold the active boundary only as its first word,
  // exactly when leading_boundary says so. The inactive entry is refused at every position,
  // because exchange() puts the boundary and entry words that are not in the row into the calling
  // code.
  bool boundaries_ok = !words.empty() && e.address % 4 == 0 && words.back() == kEndOfRow &&
                       (words.front() == kActiveBoundary) == e.leading_boundary;
  if (boundaries_ok) {
    for (std::size_t i = e.leading_boundary ? 1 : 0; i < words.size(); ++i) {
      if (words[i] == kInactiveEntry || words[i] == kActiveBoundary) boundaries_ok = false;
    }
  }
  if (!boundaries_ok) return fail("exchange phase has an invalid boundary or timed program");
  // What remains beyond the end word and an optional leading boundary is the timed program. A row
  // of only the end word, or of a leading boundary and the end word, must be marked inactive; one
  // word more and it must be marked active.
  const std::size_t boundary_words = e.leading_boundary ? 2 : 1;
  if (e.active != (words.size() > boundary_words)) return fail("exchange participation does not match timed program");
  if (e.outgoing_base) {
    // With preserve_bases set, exchange() skips the writes of both bases, so a relocated outgoing
    // base would be dropped without notice.
    if (e.preserve_bases) return fail("exchange base relocation conflicts with preserved bases");
    if (!pointer_available(*e.outgoing_base, context))
      return fail("compute address refers to an unavailable repeat pointer");
  }
  if (e.setup && (e.setup->offsets.empty() || e.setup->offsets.size() != e.setup->values.size()))
    return fail("exchange setup patch has an invalid shape");
  if (!e.patches.empty()) {
    // Patch code reads the iteration count from the repeat's frame, which exists only inside a
    // repeat. Each patch needs a word index of its own within the row, and a table needs exactly
    // one word for each iteration.
    if (!context.inside) return fail("exchange patch has invalid shape or address");
    std::set<std::uint32_t> seen;
    for (const ExchangePatch& patch : e.patches) {
      bool ok = seen.insert(patch.word).second && patch.word < words.size();
      if (const auto* table = std::get_if<ExchangePatch::Table>(&patch.values))
        ok = ok && table->words.size() == context.count && table->address % 4 == 0;
      if (!ok) return fail("exchange patch has invalid shape or address");
    }
  }
  return {};
}

std::expected<void, CodegenError> validate_step(const TileStep& step, const RepeatContext& context) {
  return std::visit(
      support::Overloaded{
          [&](const TileStep::Exchange& e) { return validate_exchange(e, context); },
          [&](const TileStep::Compute& c) -> std::expected<void, CodegenError> {
            if (c.symbol.empty()) return fail("compute symbol is empty");
            const std::size_t registers = c.inputs.size() + c.immediates.size();
            if (registers < 1 || registers > kMaxComputeRegisters)
              return fail(fmt::format("kernel {} needs {} input/argument registers; 1..={} are supported", c.symbol,
                                      registers, kMaxComputeRegisters));
            bool available = pointer_available(c.output, context);
            for (const auto& input : c.inputs) available = available && pointer_available(input, context);
            if (!available) return fail("compute address refers to an unavailable repeat pointer");
            return {};
          },
          [&](const TileStep::Repeat& r) -> std::expected<void, CodegenError> {
            // Slots are addressed from the current frame, so a body step reaches only the frame of
            // its own repeat. With nesting refused, one RepeatContext is enough and the deepest
            // point is the invocation frame plus the largest repeat frame.
            if (context.inside) return fail("nested finalized repeats are not yet supported");
            if (r.count == 0) return fail("repeat count must be nonzero");
            return validate(r.body, RepeatContext{true, r.pointers.size(), r.count, std::nullopt});
          },
          [&](const TileStep::Checkpoint& c) -> std::expected<void, CodegenError> {
            if (c.breakpoint > 1) return fail("checkpoint breakpoint must be zero or one");
            return {};
          },
      },
      step.kind);
}

std::expected<void, CodegenError> validate(std::span<const TileStep> steps, const RepeatContext& context) {
  for (const TileStep& step : steps) {
    if (auto ok = validate_step(step, context); !ok) return ok;
  }
  return {};
}

bool active_exchange(const TileStep& step) {
  // Looks into repeat bodies too, as an active exchange found only there still needs the barrier
  // symbol that emit() resolves from this answer.
  if (const auto* e = step.get_if<TileStep::Exchange>()) return e->active;
  if (const auto* r = step.get_if<TileStep::Repeat>()) return std::ranges::any_of(r->body, active_exchange);
  return false;
}

// ---- emission ---------------------------------------------------------------

struct Emitter {
  TileCode& code;
  const SymbolTable& symbols;
  std::uint16_t tile;
  // Set by emit() before the steps are emitted, and only when some step has an active exchange;
  // other programs need no barrier symbol.
  std::optional<std::uint32_t> barrier;
  std::vector<PlacedExchangeRow>& rows;
  // The frame bytes allocated at this point of the code and the most at any
  // point: calls keep their return address in a register and take none.
  std::uint64_t frame_bytes = 0;
  std::uint64_t deepest_frames = 0;

  void allocate_frame(std::uint32_t size) {
    // Adds the negated size as a 16-bit immediate: 16 becomes 0xFFF0. Sizes are multiples of 8, so
    // the mask loses nothing, and the 0x7FF8 limit in repeat() keeps both this value and the one
    // in release_frame() within the signed range.
    code.push(kFrameMove | ((0u - size) & 0xFFFC));
    frame_bytes += size;
    deepest_frames = std::max(deepest_frames, frame_bytes);
  }
  void release_frame(std::uint32_t size) {
    code.push(kFrameMove | size);
    frame_bytes -= size;
  }

  std::expected<void, CodegenError> address(std::uint32_t reg, const storage::TileAddress& address,
                                            const RepeatContext& context) {
    // A fixed address is a plain constant. A relative one is read from the frame in every
    // iteration: pointer k sits in slot k + 1, because slot 0 holds the loop count, and the
    // displacement is added in the register only, so the stored pointer keeps its value for later
    // steps.
    if (const auto fixed = address.absolute_address()) return code.setzi(reg, *fixed);
    const auto relative = *address.relative_address();
    if (!context.inside) return fail("repeat pointer used outside repeat body");
    if (relative.base >= context.pointers) return fail("repeat pointer index is out of range");
    if (auto loaded = load_slot(code, reg, std::size_t{relative.base} + 1); !loaded) return loaded;
    add_signed(code, reg, relative.displacement);
    return {};
  }

  std::expected<void, CodegenError> sample(std::optional<std::uint32_t> value, const RepeatContext& context) {
    // Puts the value in register 2 and calls the sampling routine; without a value nothing is
    // emitted. In a repeat that has a first-iteration flag, the code loads the flag and branches
    // past the call once it is zero, so the sample is taken in the first iteration only.
    if (!value) return {};
    std::optional<std::size_t> skip;
    if (context.first_slot) {
      if (*context.first_slot > kMaxSlot) return operand("ld32 operand");
      // Same word as load_slot() gives for register 2: kLoadSlot | 2 << 16. The slot limit is
      // therefore checked by hand above.
      code.push(0x01B2F000 | static_cast<std::uint32_t>(*context.first_slot));
      skip = code.size();
      code.push(kBranchZero2);
    }
    if (auto set = code.setzi(2, *value); !set) return set;
    auto target = symbol(symbols, "tavrin_static_sample_cycle");
    if (!target) return std::unexpected(std::move(target.error()));
    if (auto called = code.call(kCallCode, *target); !called) return called;
    if (skip) return branch_here(code, *skip, kBranchZero2);
    return {};
  }

  std::expected<void, CodegenError> patches(const TileStep::Exchange& e, const RepeatContext& context) {
    if (!context.inside) return fail("exchange patches outside repeat");
    // Slot 0 counts down after each pass, so register 4 gets the iterations left, the current one
    // included: with a count of 5 it reads 5, 4, 3, 2, 1 while register 5 stays 5.
    if (auto loaded = load_slot(code, 4, 0); !loaded) return loaded;
    if (auto set = code.setzi(5, context.count); !set) return set;
    std::vector<std::uint32_t> tables;
    std::vector<std::uint32_t> arithmetic;
    for (const ExchangePatch& patch : e.patches) {
      if (patch.word > 0x3FFFFFFF) return fail("exchange patch address overflow");
      // Patches name a word index, the routines get a byte address: word 3 of a row at 0x50000 is
      // 0x5000C. The sum is made in 64 bits so that an overflow is seen instead of wrapping.
      const std::uint64_t target = std::uint64_t{e.address} + 4 * std::uint64_t{patch.word};
      if (target > 0xFFFFFFFFu) return fail("exchange patch address overflow");
      const auto word_address = static_cast<std::uint32_t>(target);
      if (const auto* table = std::get_if<ExchangePatch::Table>(&patch.values)) {
        tables.insert(tables.end(), {word_address, table->address});
      } else {
        const auto& a = std::get<ExchangePatch::Arithmetic>(patch.values);
        arithmetic.insert(arithmetic.end(), {word_address, a.first, a.stride});
      }
    }
    const auto call_with = [&](std::vector<std::uint32_t> list, std::size_t width,
                               std::string_view routine) -> std::expected<void, CodegenError> {
      if (list.empty()) return {};
      const std::size_t entries = list.size() / width;
      if (entries > 0xFFFFFFFFu) return fail("too many exchange patches");
      // The list's address is unknown until all code is emitted, so the fixup keeps the list and
      // the position of the placeholder pushed next. Recording code.size() after that push would
      // make emit() overwrite the wrong word.
      code.fixups().push_back({code.size(), 2, std::move(list)});
      code.push(0x19200000);
      if (auto set = code.setzi(3, static_cast<std::uint32_t>(entries)); !set) return set;
      auto target = symbol(symbols, routine);
      if (!target) return std::unexpected(std::move(target.error()));
      return code.call(kCallRuntime, *target);
    };
    if (auto t = call_with(std::move(tables), 2, "static_patch_repeat_tables"); !t) return t;
    return call_with(std::move(arithmetic), 3, "static_patch_repeat_arithmetic");
  }

  std::expected<void, CodegenError> exchange(const TileStep& step, const TileStep::Exchange& e,
                                             const RepeatContext& context) {
    // Row changes come first, setup and then the iteration's patches, because the row is called as
    // code at the end. The register writes and the boundary words sit between those changes and
    // that call.
    if (auto s = sample(step.sample_before, context); !s) return s;
    if (e.setup) {
      if (e.setup->values.size() > 0xFFFFFFFFu) return fail("exchange setup patch is too large");
      for (const auto& [reg, value] : {std::pair<std::uint32_t, std::uint32_t>{2, e.address},
                                       {3, e.setup->offsets_address},
                                       {4, e.setup->values_address},
                                       {5, static_cast<std::uint32_t>(e.setup->values.size())}}) {
        if (auto set = code.setzi(reg, value); !set) return set;
      }
      auto target = symbol(symbols, "tavrin_static_patch_row");
      if (!target) return std::unexpected(std::move(target.error()));
      if (auto called = code.call(kCallRuntime, *target); !called) return called;
    }
    if (!e.patches.empty()) {
      if (auto p = patches(e, context); !p) return p;
    }
    // Register 8 carries the value for the word that follows, so the pair has to stay together.
    const auto write = [&](std::uint32_t value, std::uint32_t word) -> std::expected<void, CodegenError> {
      if (auto set = code.setzi(8, value); !set) return set;
      code.push(word);
      return {};
    };
    if (!e.preserve_bases) {
      if (auto w = write(e.receive_address, 0x438080A4); !w) return w;
    }
    if (e.register_a0) {
      if (auto w = write(*e.register_a0, 0x438080A0); !w) return w;
    }
    // Zero means no write for this field, whereas register_a0 and register_a1 are optionals and
    // are written even when they hold zero.
    if (e.register_a3 != 0) {
      if (auto w = write(e.register_a3, 0x438080A3); !w) return w;
    }
    if (e.register_a1) {
      if (auto w = write(*e.register_a1, 0x438080A1); !w) return w;
    }
    if (!e.preserve_bases) {
      if (!e.outgoing_base) {
        code.push(0x43F080A7);
      } else {
        if (auto loaded = address(6, *e.outgoing_base, context); !loaded) return loaded;
        code.push(0x436080A7);
      }
    }
    if (e.active) {
      // emit() resolves the barrier whenever active_exchange() finds a step like this one, so a
      // missing value here means that the two disagree.
      KORVEL_INVARIANT(barrier.has_value(), "active exchange step on tile {} without a worker barrier", tile);
      if (auto called = code.call(kCallBarrier, *barrier); !called) return called;
      // The boundary word is emitted exactly once, either here or as the first word of the row.
      // Without a control value, 1 is written ahead of the boundary emitted here, and a row with
      // its own leading boundary gets no write at all.
      if (e.control) {
        if (auto w = write(*e.control, 0x438080A6); !w) return w;
        if (!e.leading_boundary) code.push(kActiveBoundary);
      } else if (!e.leading_boundary) {
        if (auto w = write(1, 0x438080A6); !w) return w;
        code.push(kActiveBoundary);
      }
    } else {
      code.push(kInactiveEntry);
      code.push(kInactiveBoundary);
    }
    if (auto called = code.call(kCallCode, e.address); !called) return called;
    if (auto s = sample(step.sample_after, context); !s) return s;
    // Collected for every emitted step, so a row used by several steps is listed several times;
    // emit() merges the copies by address.
    rows.push_back({e.words, e.address});
    if (e.setup) {
      rows.push_back({e.setup->offsets, e.setup->offsets_address});
      rows.push_back({e.setup->values, e.setup->values_address});
    }
    for (const ExchangePatch& patch : e.patches) {
      if (const auto* table = std::get_if<ExchangePatch::Table>(&patch.values))
        rows.push_back({table->words, table->address});
    }
    return {};
  }

  std::expected<void, CodegenError> compute(const TileStep& step, const TileStep::Compute& c,
                                            const RepeatContext& context) {
    if (auto s = sample(step.sample_before, context); !s) return s;
    // Validation has already capped inputs and immediates at seven together. These bounds keep the
    // register numbers in range by themselves: 252 inputs from register 3 would end at 254.
    if (c.inputs.size() > 255) return fail("kernel input count exceeds u8");
    if (c.inputs.size() > 252) return fail("kernel input register overflow");
    if (auto loaded = address(2, c.output, context); !loaded) return loaded;
    // Inputs come first and immediates follow without a gap: two inputs and three immediates take
    // registers 3 and 4, then 5, 6 and 7.
    std::uint32_t reg = 3;
    for (const auto& input : c.inputs) {
      if (auto loaded = address(reg++, input, context); !loaded) return loaded;
    }
    for (std::size_t i = 0; i < c.immediates.size(); ++i) {
      if (i >= 256) return fail("kernel argument count exceeds u8");
      if (auto set = code.setzi(reg++, c.immediates[i]); !set) return set;
    }
    const auto target = symbols.find(c.symbol);
    if (target == symbols.end()) return fail(fmt::format("tile {} references missing kernel symbol {}", tile, c.symbol));
    if (auto called = code.call(kCallCode, target->second); !called) return called;
    return sample(step.sample_after, context);
  }

  std::expected<void, CodegenError> repeat(const TileStep& step, const TileStep::Repeat& r,
                                           const RepeatContext& context) {
    // The repeat's own samples use the outer context and lie outside its frame, so they are taken
    // once around the whole loop and do not depend on the flag slot.
    if (auto s = sample(step.sample_before, context); !s) return s;
    const std::size_t n = r.pointers.size();
    // The flag slot is paid for only if a step of the body takes a sample.
    const bool first_slot = std::ranges::any_of(r.body, [](const TileStep& s) {
      return s.sample_before.has_value() || s.sample_after.has_value();
    });
    if (n > 65534) return fail("too many repeat pointers");
    // Frame layout: slot 0 the count, slots 1 to n the pointers, slot n + 1 the flag if there is
    // one. The size is rounded up to a multiple of 8: four pointers without a flag make five
    // slots, 20 bytes, and get 24.
    const std::size_t slots = 1 + n + (first_slot ? 1 : 0);
    const std::size_t size = (4 * slots + 7) & ~std::size_t{7};
    if (size > 0x7FF8) return operand("add immediate operand");
    const auto frame = static_cast<std::uint32_t>(size);
    allocate_frame(frame);
    if (auto set = code.setzi(0, r.count); !set) return set;
    if (auto stored = store_slot(code, 0); !stored) return stored;
    for (std::size_t k = 0; k < n; ++k) {
      if (auto set = code.setzi(0, r.pointers[k].first); !set) return set;
      if (auto stored = store_slot(code, k + 1); !stored) return stored;
    }
    if (first_slot) {
      code.push(0x19000001);
      if (auto stored = store_slot(code, n + 1); !stored) return stored;
    }
    // Taken after the slots are filled. A loop start before those stores would reset the count and
    // the pointers in every pass, and the loop would not end.
    auto body_start = code.next_address();
    if (!body_start) return std::unexpected(std::move(body_start.error()));
    const RepeatContext inner{true, n, r.count, first_slot ? std::optional<std::size_t>(n + 1) : std::nullopt};
    if (auto body = steps(r.body, inner); !body) return body;
    for (std::size_t k = 0; k < n; ++k) {
      if (auto loaded = load_slot(code, 0, k + 1); !loaded) return loaded;
      // The stride is added in pieces of at most 0x7FFF, since a larger 16-bit immediate would
      // count as negative. A stride of 0x9000 takes 0x7FFF and 0x1001. The sum goes back to the
      // slot, where the next iteration's address() finds it.
      for (std::uint32_t stride = r.pointers[k].second; stride != 0;) {
        const std::uint32_t piece = std::min<std::uint32_t>(stride, 0x7FFF);
        code.push(0x22000000 | piece);
        stride -= piece;
      }
      if (auto stored = store_slot(code, k + 1); !stored) return stored;
    }
    // Cleared at the end of every pass, after the body's samples have read it, so only the first
    // pass sees 1.
    if (first_slot) {
      code.push(0x19000000);
      if (auto stored = store_slot(code, n + 1); !stored) return stored;
    }
    if (auto looped = loop_back(*body_start); !looped) return looped;
    release_frame(frame);
    return sample(step.sample_after, context);
  }

  // Counts slot 0 down and jumps back to `start` until it reaches zero.
  std::expected<void, CodegenError> loop_back(std::uint32_t start) {
    // The new count is stored and tested before the jump, because jump() overwrites register 0
    // with the target. A count of 3 runs the body three times, leaving 2, 1 and 0. A count of 0
    // would wrap to 0xFFFFFFFF on the first decrement, which is why zero counts are rejected up
    // front.
    code.push(kLoadSlot);
    code.push(kDecrement0);
    code.push(kStoreSlot);
    // The jump takes two words or four, depending on the size of its target, so the exit address
    // is known only once it has been pushed.
    const std::size_t branch = code.size();
    code.push(kBranchZero0);
    if (auto jumped = code.jump(start); !jumped) return jumped;
    return branch_here(code, branch, kBranchZero0);
  }

  std::expected<void, CodegenError> steps(std::span<const TileStep> list, const RepeatContext& context) {
    for (const TileStep& step : list) {
      auto done = std::visit(
          support::Overloaded{
              [&](const TileStep::Exchange& e) { return exchange(step, e, context); },
              [&](const TileStep::Compute& c) { return compute(step, c, context); },
              [&](const TileStep::Repeat& r) { return repeat(step, r, context); },
              [&](const TileStep::Checkpoint& c) -> std::expected<void, CodegenError> {
                // Validation limits the breakpoint to 0 or 1, so only the lowest bit of the word
                // varies.
                code.push(0x41801000 | c.breakpoint);
                return {};
              },
          },
          step.kind);
      if (!done) return done;
    }
    return {};
  }

  std::expected<void, CodegenError> host_phases(std::span<const host::HostPhase> phases) {
    if (phases.empty()) return {};
    std::optional<std::uint32_t> repeat_call;
    std::optional<std::uint32_t> host_run;
    // Each routine is looked up only if a phase of its kind exists, so a symbol that is not needed
    // may be absent from the table.
    if (std::ranges::any_of(phases, [](const host::HostPhase& p) { return !p.active; })) {
      auto found = symbol(symbols, "tavrin_static_repeat_call");
      if (!found) return std::unexpected(std::move(found.error()));
      repeat_call = *found;
    }
    if (std::ranges::any_of(phases, [](const host::HostPhase& p) { return p.active; })) {
      auto found = symbol(symbols, "tavrin_static_host_run");
      if (!found) return std::unexpected(std::move(found.error()));
      host_run = *found;
    }
    // Neighbouring phases are folded into one call with the run length in register 2. Active
    // phases join only while their program is the same: active P, P, Q followed by two inactive
    // phases gives runs of 2, 1 and 2. The first phase of a run supplies the descriptor and
    // program for all of it.
    for (std::size_t i = 0; i < phases.size();) {
      const host::HostPhase& first = phases[i];
      std::size_t end = i + 1;
      while (end < phases.size() && phases[end].active == first.active &&
             (!first.active || phases[end].program == first.program))
        ++end;
      const std::size_t length = end - i;
      if (length > 0xFFFFFFFFu) return fail("host run overflow");
      if (auto set = code.setzi(2, static_cast<std::uint32_t>(length)); !set) return set;
      if (first.active) {
        if (!first.descriptor) return fail("active host phase has no run table");
        if (auto set = code.setzi(3, *first.descriptor); !set) return set;
        if (auto set = code.setzi(4, first.program); !set) return set;
        if (auto called = code.call(kCallRuntime, *host_run); !called) return called;
      } else {
        if (auto set = code.setzi(3, first.program); !set) return set;
        if (auto called = code.call(kCallRuntime, *repeat_call); !called) return called;
      }
      i = end;
    }
    return {};
  }
};

}  // namespace

std::expected<void, CodegenError> TileCode::setzi(std::uint32_t reg, std::uint32_t value) {
  if (reg > 15) return operand("setzi operand");
  // One word has room for 20 bits. A larger value is split: 0x12345678 loads 0x12345, moves it up
  // by 12 bits and adds 0x678. The number of words thus depends on the value, so code that skips
  // over a setzi() must measure its length afterwards.
  if (value <= 0xFFFFF) {
    push(0x19000000 + (reg << 20) + value);
    return {};
  }
  push(0x19000000 | (reg << 20) | (value >> 12));
  push(0x4200A00C | (reg << 20) | (reg << 16));
  push(0x22000000 | (reg << 20) | (reg << 16) | (value & 0xFFF));
  return {};
}

std::expected<void, CodegenError> TileCode::call(std::uint32_t form, std::uint32_t target) {
  if (!branchable(target)) return operand("call operand");
  push(form | (target >> 2));
  return {};
}

std::expected<void, CodegenError> TileCode::jump(std::uint32_t target) {
  // Register 0 is lost here, so a value held in it must be stored or tested before.
  if (auto set = setzi(0, target); !set) return set;
  push(kJumpRegister0);
  return {};
}

std::expected<std::uint32_t, CodegenError> TileCode::address(std::size_t n) const {
  if (n > 0xFFFFFFFFu) return fail("generated code exceeds u32");
  // 0x3FFFFFFF is the largest index whose byte offset still fits 32 bits. The 64-bit sum then
  // catches a base that pushes the address past the end: base 0x4C000 and word 3 give 0x4C00C.
  if (n > 0x3FFFFFFF) return fail("generated code size overflow");
  const std::uint64_t address = std::uint64_t{base_} + 4 * std::uint64_t{n};
  if (address > 0xFFFFFFFFu) return fail("generated code address overflow");
  return static_cast<std::uint32_t>(address);
}

std::expected<void, CodegenError> validate_steps(std::span<const TileStep> steps) {
  return validate(steps, RepeatContext{});
}

std::expected<GeneratedProgram, CodegenError> emit(const TileProgram& program, const SymbolTable& symbols,
                                                   const host::HostProgram& host, const EmitOptions& options) {
  if (options.invocations == 0) return fail("invocation count must be nonzero");
  if (auto valid = validate_steps(program.steps); !valid) return std::unexpected(std::move(valid.error()));
  auto complete = symbol(symbols, "tavrin_static_complete");
  if (!complete) return std::unexpected(std::move(complete.error()));

  TileCode code(options.base);
  std::vector<PlacedExchangeRow> rows;
  Emitter emitter{code, symbols, program.tile, std::nullopt, rows};
  const RepeatContext outside;
  if (auto done = emitter.host_phases(host.weight_phases); !done) return std::unexpected(std::move(done.error()));
  const bool looped = options.invocations != 1;
  // A single invocation needs neither counter nor frame. Otherwise slot 0 of an 8-byte frame holds
  // the count, and every repeat has to release its own frame so that loop_back() finds this slot 0
  // again.
  if (looped) {
    emitter.allocate_frame(8);
    if (auto set = code.setzi(0, options.invocations); !set) return std::unexpected(std::move(set.error()));
    code.push(kStoreSlot);
  }
  // Lies after the weight phases and the counter setup, so those run once while input phases,
  // samples, steps and output phases run in every invocation.
  auto loop_start = code.next_address();
  if (!loop_start) return std::unexpected(std::move(loop_start.error()));
  if (auto done = emitter.host_phases(host.input_phases); !done) return std::unexpected(std::move(done.error()));
  if (auto done = emitter.sample(options.start_sample, outside); !done) return std::unexpected(std::move(done.error()));
  if (std::ranges::any_of(program.steps, active_exchange)) {
    auto barrier = symbol(symbols, "tavrin_static_worker_barrier");
    if (!barrier) return std::unexpected(std::move(barrier.error()));
    emitter.barrier = *barrier;
  }
  if (auto done = emitter.steps(program.steps, outside); !done) return std::unexpected(std::move(done.error()));
  if (auto done = emitter.sample(options.end_sample, outside); !done) return std::unexpected(std::move(done.error()));
  if (auto done = emitter.host_phases(host.output_phases); !done) return std::unexpected(std::move(done.error()));
  if (looped) {
    if (auto done = emitter.loop_back(*loop_start); !done) return std::unexpected(std::move(done.error()));
    emitter.release_frame(8);
  }
  // A frame past the area would stop the tile with an invalid address.
  if (emitter.deepest_frames > kFrameAreaBytes) {
    return fail(fmt::format("tile {} needs {} bytes of nested supervisor frames; the frame area holds {} bytes",
                            program.tile, emitter.deepest_frames, kFrameAreaBytes));
  }
  if (auto jumped = code.jump(*complete); !jumped) return std::unexpected(std::move(jumped.error()));

  // Tables go behind the final jump, where execution does not run into them.
  for (TileCode::Fixup& fixup : code.fixups()) {
    auto data = code.next_address();
    if (!data) return std::unexpected(std::move(data.error()));
    // The placeholder is a single word, so the table must start at or below 0xFFFFF. The
    // three-word form would shift all later words and break the branch targets already written.
    if (fixup.reg > 15 || *data > 0xFFFFF) return operand("setzi operand");
    code.at(fixup.position) = 0x19000000 + (fixup.reg << 20) + *data;
    code.words().insert(code.words().end(), fixup.data.begin(), fixup.data.end());
  }

  // The map holds pointers into `rows`, which no longer grows from here on. Equal rows at one
  // address collapse into one entry, different ones are an error, and the map's order gives the
  // ascending output.
  std::map<std::uint32_t, const std::vector<std::uint32_t>*> by_address;
  for (const PlacedExchangeRow& row : rows) {
    const auto [at, inserted] = by_address.emplace(row.address, &row.words);
    if (!inserted && *at->second != row.words) return fail("different exchange rows share an address");
  }
  GeneratedProgram out;
  out.rows.reserve(by_address.size());
  for (const auto& [address, words] : by_address) out.rows.push_back({*words, address});
  out.code.reserve(code.size() * 4);
  for (const std::uint32_t word : code.words()) {
    // Lowest byte first: 0x12345678 is written as 78 56 34 12.
    for (int shift = 0; shift < 32; shift += 8) out.code.push_back(static_cast<std::uint8_t>(word >> shift));
  }
  return out;
}

}  // namespace zaz_ozazoda::tile::emit
