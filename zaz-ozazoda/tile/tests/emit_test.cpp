/*
 * Fixes the exact instruction words and error messages that emit gives for small hand-built tile
 * programs. Helpers build single steps, run them through emit with a made-up symbol table and turn
 * the code bytes back into words to compare. Branch and list addresses depend on where the code
 * starts, so tests that check them pass kBase explicitly. The later tests cover frames, exchange
 * rows with their patch lists, host phases and, in one table, the programs that must be refused.
 */
#include "zaz-ozazoda/tile/emit/emit.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "zaz-ozazoda/memory/tile_memory_map.h"

namespace zaz_ozazoda::tile::emit {
namespace {

using storage::TileAddress;
using Words = std::vector<std::uint32_t>;

// Last word of the nonempty rows built here. A row of this word alone has no timed part and goes
// with an inactive step.
constexpr std::uint32_t kEnd = 0x43A00000;
// Code is emitted at the bottom of tile memory, exchange rows at the bottom of
// the executable region.
constexpr std::uint32_t kBase = memory::kTileMemoryStart;
constexpr std::uint32_t kRows = memory::kExecutableRegion.start;

// Made-up addresses, distinct so that each call can be told apart in the expected words. They are
// multiples of 4 and fit both a one-word setzi and a call.
const SymbolTable kSymbols{{"tavrin_static_complete", 0x4c100},
                           {"tavrin_static_worker_barrier", 0x4c200},
                           {"tavrin_static_patch_row", 0x4c300},
                           {"static_patch_repeat_tables", 0x4c400},
                           {"static_patch_repeat_arithmetic", 0x4c500},
                           {"tavrin_static_sample_cycle", 0x4c600},
                           {"tavrin_static_host_run", 0x4c700},
                           {"tavrin_static_repeat_call", 0x4c800},
                           {"gemm", 0x4d000}};
// The final jump: setzi of 0x4c100 into register 0, then the jump itself. It ends the code of a
// successful program, and only patch lists may follow it.
const Words kComplete{0x1904C100, 0x43000000};

Words words_of(const GeneratedProgram& program) {
  Words words(program.code.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Code bytes are little-endian, so bytes 00 00 00 43 become 0x43000000. The words start at
    // zero, which the OR relies on.
    for (int b = 0; b < 4; ++b) words[i] |= std::uint32_t{program.code[4 * i + b]} << (8 * b);
  }
  return words;
}

// Returns only the code words. Tests that also look at the placed rows call emit directly.
std::expected<Words, CodegenError> emitted(std::vector<TileStep> steps, EmitOptions options = {},
                                           const host::HostProgram& host = {}, const SymbolTable& symbols = kSymbols) {
  auto program = emit(TileProgram{std::move(steps), 0}, symbols, host, options);
  if (!program) return std::unexpected(std::move(program.error()));
  return words_of(*program);
}

Words slice(const Words& words, std::size_t from, std::size_t count) {
  return {words.begin() + static_cast<std::ptrdiff_t>(from), words.begin() + static_cast<std::ptrdiff_t>(from + count)};
}

TileStep exchange_step(Words words, std::uint32_t address, bool active) {
  TileStep::Exchange e;
  e.words = std::move(words);
  e.address = address;
  e.active = active;
  return TileStep{std::move(e)};
}

TileStep compute(std::vector<TileAddress> inputs, std::vector<std::uint32_t> immediates = {},
                 TileAddress output = TileAddress::absolute(0x60000)) {
  return TileStep{TileStep::Compute{"gemm", std::move(inputs), std::move(immediates), output}};
}

// Each pair is a pointer's start value and the amount added to it after an iteration.
TileStep repeat(std::vector<std::pair<std::uint32_t, std::uint32_t>> pointers, std::vector<TileStep> body,
                std::uint32_t count = 2) {
  return TileStep{TileStep::Repeat{std::move(pointers), std::move(body), count}};
}

TEST(TileCode, InstructionWords) {
  TileCode code(kBase);
  ASSERT_TRUE(code.setzi(3, 0xFFFFF));
  // 0xFFFFF is the largest value that fits the 20-bit field of one setzi word; the register number
  // sits just above it.
  EXPECT_EQ(code.words(), Words{0x193FFFFF});
  ASSERT_TRUE(code.setzi(3, 0x100000));
  // One more needs three words: load 0x100, shift left by 12, then add the low bits, here 0.
  EXPECT_EQ(slice(code.words(), 1, 3), (Words{0x19300100, 0x4233A00C, 0x22330000}));
  EXPECT_EQ(code.setzi(16, 1).error().message(), "invalid supervisor instruction: setzi operand");
  // A call holds the target divided by 4 in 19 bits. 0x200000 / 4 is 0x80000, one too many, and
  // 0x4c002 below is not a multiple of 4.
  EXPECT_EQ(code.call(0x18A00000, 0x200000).error().message(), "invalid supervisor instruction: call operand");
  EXPECT_EQ(code.call(0x18A00000, 0x4c002).error().message(), "invalid supervisor instruction: call operand");
  ASSERT_TRUE(code.call(0x18A00000, 0x1FFFFC));
  // The highest target that works: 0x1FFFFC / 4 is 0x7FFFF.
  EXPECT_EQ(code.words().back(), 0x18A7FFFFu);
  EXPECT_EQ(code.address(2), 0x4c008u);
  // 0x40000000 words are 2^32 bytes, so the size overflows before the base is added. In the next
  // check the size of 16 bytes is fine, but added to 0xFFFFFFF0 it gives 2^32.
  EXPECT_EQ(code.address(0x40000000).error().message(), "invalid tile program: generated code size overflow");
  EXPECT_EQ(TileCode(0xFFFFFFF0).address(4).error().message(), "invalid tile program: generated code address overflow");
}

TEST(Emit, InvocationsAndTheFinalJump) {
  // No invocation fails before the symbols are even looked at.
  const auto none = emitted({}, {.invocations = 0}, {}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invalid tile program: invocation count must be nonzero");
  // An empty program with one invocation has no frame and no loop, just the final jump.
  EXPECT_EQ(emitted({}), kComplete);
  EXPECT_EQ(emitted({}, {}, {}, {}).error().message(), "invalid tile program: missing runtime symbol tavrin_static_complete");

  // Three invocations: a frame holding the count, a loop back to the start.
  const auto three = emitted({TileStep{TileStep::Checkpoint{7, 1}}}, {.base = kBase, .invocations = 3});
  ASSERT_TRUE(three) << three.error().message();
  // The count is kept in slot 0 of an 8-byte frame. The loop starts at word 3 (0x4c00c), after the
  // count is stored, so that a new round does not reset it. At zero the branch goes to word 10
  // (0x4c028), which frees the frame.
  EXPECT_EQ(*three, (Words{0x22BBFFF8, 0x19000003, 0x4FB0F000, 0x41801001, 0x01B0F000, 0x2200FFFF, 0x4FB0F000,
                           0x13000000 | (0x4c028 >> 2), 0x1904C00C, 0x43000000, 0x22BB0008, 0x1904C100, 0x43000000}));
}

TEST(Emit, RepeatFramesAndPointerArithmetic) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> three{{0x60000, 0x10000}, {0x61000, 0}, {0x62000, 4}};
  const auto plain = emitted({repeat(three, {compute({TileAddress::relative(0, -0x10000)})})}, {.base = kBase});
  ASSERT_TRUE(plain) << plain.error().message();
  // The frame takes 16 bytes: the count in slot 0 and the three pointers in slots 1 to 3, in the
  // order given.
  EXPECT_EQ(slice(*plain, 0, 9), (Words{0x22BBFFF0, 0x19000002, 0x4FB0F000, 0x19060000, 0x4FB0F001, 0x19061000,
                                        0x4FB0F002, 0x19062000, 0x4FB0F003}));
  // The body: output, then the pointer less 0x10000 in two pieces, then the call.
  EXPECT_EQ(slice(*plain, 9, 5), (Words{0x19260000, 0x01B3F001, 0x22338000, 0x22338000, 0x18A00000 | (0x4d000 >> 2)}));
  // One add holds at most 0x7FFF going up, so 0x10000 is split into 0x7FFF + 0x7FFF + 2. The
  // second pointer has step 0 and is loaded and stored with no add between.
  EXPECT_EQ(slice(*plain, 14, 10), (Words{0x01B0F001, 0x22007FFF, 0x22007FFF, 0x22000002, 0x4FB0F001, 0x01B0F002,
                                          0x4FB0F002, 0x01B0F003, 0x22000004, 0x4FB0F003}));
  // Count down, leave past the jump back to the body at word 9.
  EXPECT_EQ(slice(*plain, 24, 7), (Words{0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x13000000 | ((kBase + 4 * 30) >> 2),
                                         0x1904C024, 0x43000000, 0x22BB0010}));

  // A sampling body needs the first-iteration slot: 24 bytes, slot 4.
  TileStep sampled = compute({TileAddress::relative(2, 0)});
  sampled.sample_after = 0x58010;
  const auto with_sample = emitted({repeat(three, {sampled}, 1)}, {.base = kBase});
  ASSERT_TRUE(with_sample) << with_sample.error().message();
  // Count, three pointers and flag need 20 bytes, and frames are rounded up to a multiple of 8, so
  // 24 are taken.
  EXPECT_EQ((*with_sample)[0], 0x22BBFFE8u);
  // The flag is set to 1 once, before the loop body starts.
  EXPECT_EQ(slice(*with_sample, 9, 2), (Words{0x19000001, 0x4FB0F004}));
  const auto load_flag = std::ranges::find(*with_sample, 0x01B2F004u);
  ASSERT_NE(load_flag, with_sample->end());
  // The sample is skipped unless the flag is set; the flag is cleared after the body.
  const auto at = static_cast<std::size_t>(load_flag - with_sample->begin());
  // The branch jumps over the two words that sample, from at + 1 to at + 4.
  EXPECT_EQ((*with_sample)[at + 1], 0x13200000 | ((kBase + 4 * (at + 4)) >> 2));
  EXPECT_EQ(slice(*with_sample, at + 2, 2), (Words{0x19258010, 0x18A00000 | (0x4c600 >> 2)}));
  EXPECT_NE(std::ranges::search(*with_sample, Words{0x19000000, 0x4FB0F004}).begin(), with_sample->end());
  // The frame is released by the same 24 bytes, just before the two words of the final jump.
  EXPECT_EQ(with_sample->at(with_sample->size() - 3), 0x22BB0018u);
}

TEST(Emit, NestedFramesMustFitTheFrameArea) {
  // 275 pointers and the count fill the 1,104-byte tail exactly; the
  // invocation loop's 8-byte frame on top of them does not fit, while
  // frames that follow one another never add up.
  ASSERT_EQ(kFrameAreaBytes, 1104u);
  const auto pointers = [](std::size_t n) {
    return std::vector<std::pair<std::uint32_t, std::uint32_t>>(n, {0x60000, 4});
  };
  const auto body = [] { return std::vector<TileStep>{compute({TileAddress::relative(0, 0)})}; };
  struct Case {
    const char* name;
    std::vector<TileStep> steps;
    std::uint32_t invocations;
    std::optional<std::uint64_t> need;  // absent: the program fits
  };
  // Both failures end at 1112 for different reasons: 276 pointers and the count are 1,108 bytes
  // rounded up to 1,112, while the loop case is 1,104 plus the 8-byte loop frame.
  const std::vector<Case> cases{
      {"a full area", {repeat(pointers(275), body())}, 1, std::nullopt},
      {"two full frames in turn", {repeat(pointers(275), body()), repeat(pointers(275), body())}, 1, std::nullopt},
      {"the loop frame and a small repeat", {repeat(pointers(3), body())}, 2, std::nullopt},
      {"one pointer too many", {repeat(pointers(276), body())}, 1, 1112},
      {"the loop frame over a full area", {repeat(pointers(275), body())}, 3, 1112},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = emitted(c.steps, EmitOptions{.invocations = c.invocations});
    if (!c.need) {
      EXPECT_TRUE(result) << result.error().message();
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<CodegenError::Invalid>());
    EXPECT_EQ(result.error().message(),
              fmt::format("invalid tile program: tile 0 needs {} bytes of nested supervisor frames; the frame "
                          "area holds 1104 bytes",
                          *c.need));
  }
}

TEST(Emit, ExchangeStepsAndTheirData) {
  // Inactive: boundary words, no barrier (and none needed).
  SymbolTable no_barrier = kSymbols;
  // Without the symbol, an inactive step can only succeed if emit does not look the barrier up for
  // it.
  no_barrier.erase("tavrin_static_worker_barrier");
  const auto inactive = emitted({exchange_step({kEnd}, kRows, false)}, {}, {}, no_barrier);
  ASSERT_TRUE(inactive) << inactive.error().message();
  EXPECT_EQ(*inactive, (Words{0x19800000, 0x438080A4, 0x43F080A7, 0x40C00000, 0x41800001, 0x18A00000 | (kRows >> 2),
                              0x1904C100, 0x43000000}));
  const auto no_barrier_active = emitted({exchange_step({1, kEnd}, kRows, true)}, {}, {}, no_barrier);
  EXPECT_EQ(no_barrier_active.error().message(),
            "invalid tile program: missing runtime symbol tavrin_static_worker_barrier");

  const auto active = emitted({exchange_step({1, kEnd}, kRows, true)});
  ASSERT_TRUE(active) << active.error().message();
  // The barrier call comes before the words that prepare the exchange, and the call into the row
  // comes last. Its target is the row address divided by 4.
  EXPECT_EQ(slice(*active, 0, 8), (Words{0x19800000, 0x438080A4, 0x43F080A7, 0x18700000 | (0x4c200 >> 2), 0x19800001,
                                         0x438080A6, 0x41800003, 0x18A00000 | (kRows >> 2)}));

  // Shared rows: one block per address; different words at one address fail.
  auto shared = emit(TileProgram{{exchange_step({1, kEnd}, kRows, true), exchange_step({1, kEnd}, kRows, true)}, 0},
                     kSymbols, {}, {});
  ASSERT_TRUE(shared) << shared.error().message();
  // Equal rows at one address are merged, so two steps leave one block to place.
  EXPECT_EQ(shared->rows, (std::vector<PlacedExchangeRow>{{{1, kEnd}, kRows}}));
  const auto clash = emitted({exchange_step({1, kEnd}, kRows, true), exchange_step({2, kEnd}, kRows, true)});
  EXPECT_EQ(clash.error().message(), "invalid tile program: different exchange rows share an address");
}

TEST(Emit, PatchListsFollowTheFinalJumpInStepOrder) {
  TileStep first = exchange_step({1, 2, kEnd}, kRows, true);
  first.get_if<TileStep::Exchange>()->patches = {{ExchangePatch::Table{{7, 8}, kRows + 0x1000}, 1},
                                                 {ExchangePatch::Arithmetic{5, 4}, 0}};
  TileStep second = exchange_step({3, kEnd}, kRows + 0x10, true);
  second.get_if<TileStep::Exchange>()->patches = {{ExchangePatch::Table{{9, 10}, kRows + 0x1008}, 0}};
  // Iteration patches are accepted only inside a repeat, so both steps go into the body of one. It
  // runs twice, which matches the two words in each table.
  auto program = emit(TileProgram{{repeat({}, {first, second})}, 0}, kSymbols, {}, {.base = kBase});
  ASSERT_TRUE(program) << program.error().message();
  const Words words = words_of(*program);
  const auto jump = std::ranges::search(words, kComplete);
  ASSERT_NE(jump.begin(), words.end());
  const auto tail = static_cast<std::size_t>(jump.end() - words.begin());
  EXPECT_EQ(slice(words, tail, words.size() - tail),
            (Words{kRows + 0x4, kRows + 0x1000, kRows, 5, 4, kRows + 0x10, kRows + 0x1008}));
  // Each placeholder names its list.
  std::vector<std::uint32_t> lists;
  for (const std::uint32_t w : words) {
    // Picks the setzi words for register 2 whose value lies in the data after the final jump;
    // other loads of that register point elsewhere.
    if ((w & 0xFFF00000) == 0x19200000 && w != 0x19200000 && (w & 0xFFFFF) >= kBase + 4 * tail) lists.push_back(w);
  }
  const std::uint32_t data = kBase + 4 * static_cast<std::uint32_t>(tail);
  // The lists are 2, 3 and 2 words long, so they begin 0, 8 and 20 bytes into the data.
  EXPECT_EQ(lists, (std::vector<std::uint32_t>{0x19200000 + data, 0x19200000 + data + 8, 0x19200000 + data + 20}));
  // Two rows and two tables; the arithmetic patch places no block.
  EXPECT_EQ(program->rows.size(), 4u);

  // Only 32 bytes remain below 0x100000. The lists come after the code and so lie beyond what a
  // one-word setzi can name.
  const auto far = emit(TileProgram{{repeat({}, {first})}, 0}, kSymbols, {}, {.base = 0xFFFE0});
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(), "invalid supervisor instruction: setzi operand");
}

TEST(Emit, HostPhasesRunInGroups) {
  host::HostProgram host;
  // The first two phases are inactive and alike, and become one call with count 2. The next two
  // are active, share 0xA0 and have descriptors 0x10 apart, so they are grouped as well. The last
  // has another table value and gets its own call with count 1.
  host.input_phases = {{std::nullopt, 0x70000, false}, {std::nullopt, 0x70000, false}, {0x71000, 0xA0, true},
                       {0x71010, 0xA0, true}, {0x71020, 0xB0, true}};
  const auto words = emitted({}, {}, host);
  ASSERT_TRUE(words) << words.error().message();
  EXPECT_EQ(*words, (Words{0x19200002, 0x19370000, 0x18900000 | (0x4c800 >> 2), 0x19200002, 0x19371000, 0x194000A0,
                           0x18900000 | (0x4c700 >> 2), 0x19200001, 0x19371020, 0x194000B0,
                           0x18900000 | (0x4c700 >> 2), 0x1904C100, 0x43000000}));
  // An active phase needs its descriptor; the inactive ones above do without.
  host.input_phases[2].descriptor.reset();
  EXPECT_EQ(emitted({}, {}, host).error().message(), "invalid tile program: active host phase has no run table");
}

TEST(Emit, EveryInvalidProgramHasItsMessage) {
  // Takes the step by value, so each case changes a copy and the common row stays valid. It works
  // for exchange steps only.
  const auto with = [](TileStep step, auto change) {
    change(*step.get_if<TileStep::Exchange>());
    return step;
  };
  const TileStep row = exchange_step({1, kEnd}, kRows, true);
  TileStep bad_breakpoint{TileStep::Checkpoint{0, 2}};
  TileStep empty_symbol = compute({TileAddress::absolute(0x60000)});
  empty_symbol.get_if<TileStep::Compute>()->symbol.clear();
  TileStep missing_symbol = compute({TileAddress::absolute(0x60000)});
  missing_symbol.get_if<TileStep::Compute>()->symbol = "absent";
  struct Case {
    std::vector<TileStep> steps;
    std::string message;
  };
  // Each case breaks one rule of an otherwise acceptable step, so that the message can be tied to
  // that rule.
  const std::vector<Case> cases{
      {{exchange_step({}, kRows, false)}, "exchange phase has an invalid boundary or timed program"},
      {{exchange_step({kEnd}, kRows + 0x2, false)}, "exchange phase has an invalid boundary or timed program"},
      {{exchange_step({0x41800003, kEnd}, kRows, true)}, "exchange phase has an invalid boundary or timed program"},
      {{exchange_step({0x40C00000, kEnd}, kRows, true)}, "exchange phase has an invalid boundary or timed program"},
      {{with(row, [](auto& e) { e.leading_boundary = true; })},
       "exchange phase has an invalid boundary or timed program"},
      {{exchange_step({1, kEnd}, kRows, false)}, "exchange participation does not match timed program"},
      {{exchange_step({kEnd}, kRows, true)}, "exchange participation does not match timed program"},
      {{with(row,
             [](auto& e) {
               e.outgoing_base = TileAddress::relative(0, 0);
               e.preserve_bases = true;
             })},
       "exchange base relocation conflicts with preserved bases"},
      {{with(row, [](auto& e) { e.outgoing_base = TileAddress::relative(0, 0); })},
       "compute address refers to an unavailable repeat pointer"},
      {{repeat({{0x60000, 4}}, {with(row, [](auto& e) { e.outgoing_base = TileAddress::relative(1, 0); })})},
       "compute address refers to an unavailable repeat pointer"},
      {{with(row, [](auto& e) { e.setup = ExchangeSetupPatch{{}, 0x5c100, {}, 0x5c104}; })},
       "exchange setup patch has an invalid shape"},
      {{with(row, [](auto& e) { e.setup = ExchangeSetupPatch{{0}, 0x5c100, {1, 2}, 0x5c104}; })},
       "exchange setup patch has an invalid shape"},
      {{with(row, [](auto& e) { e.patches = {{ExchangePatch::Arithmetic{1, 1}, 0}}; })},
       "exchange patch has invalid shape or address"},
      {{repeat({}, {with(row, [](auto& e) { e.patches = {{ExchangePatch::Arithmetic{1, 1}, 2}}; })})},
       "exchange patch has invalid shape or address"},
      {{repeat({}, {with(row,
                         [](auto& e) {
                           // Two patches may not replace the same row word.
                           e.patches = {{ExchangePatch::Arithmetic{1, 1}, 0}, {ExchangePatch::Arithmetic{1, 1}, 0}};
                         })})},
       "exchange patch has invalid shape or address"},
      {{repeat({}, {with(row, [](auto& e) { e.patches = {{ExchangePatch::Table{{1}, kRows + 0x1000}, 0}}; })})},
       "exchange patch has invalid shape or address"},
      {{repeat({}, {with(row, [](auto& e) { e.patches = {{ExchangePatch::Table{{1, 2}, kRows + 0x1002}, 0}}; })})},
       "exchange patch has invalid shape or address"},
      {{empty_symbol}, "compute symbol is empty"},
      {{compute({})}, "kernel gemm needs 0 input/argument registers; 1..=7 are supported"},
      {{compute({TileAddress::absolute(0x60000)}, {1, 2, 3, 4, 5, 6, 7})},
       "kernel gemm needs 8 input/argument registers; 1..=7 are supported"},
      {{compute({TileAddress::relative(0, 0)})}, "compute address refers to an unavailable repeat pointer"},
      {{compute({TileAddress::absolute(0x60000)}, {}, TileAddress::relative(0, 0))},
       "compute address refers to an unavailable repeat pointer"},
      {{repeat({}, {repeat({}, {})})}, "nested finalized repeats are not yet supported"},
      {{repeat({}, {}, 0)}, "repeat count must be nonzero"},
      {{bad_breakpoint}, "checkpoint breakpoint must be zero or one"},
      {{missing_symbol}, "tile 0 references missing kernel symbol absent"},
  };
  // Default options are enough here, because a refused program yields no addresses to compare.
  for (const Case& c : cases) {
    const auto result = emitted(c.steps);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message(), "invalid tile program: " + c.message);
    EXPECT_TRUE(result.error().is<CodegenError::Invalid>());
  }
}

}  // namespace
}  // namespace zaz_ozazoda::tile::emit
